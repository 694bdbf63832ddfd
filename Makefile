# Thin wrapper over CMake for the two commands a newcomer needs.
#   make test   configure, build and run every test (also the sanitizer build of the readers)
#   make run    build the program and start it against the local demo web application
#   make install PREFIX=...   build only what is installed, optimised, and install it stripped (default prefix /usr/local)
#   make fuzz   build the libFuzzer targets with clang-16 and run each for a while (FUZZ_SECONDS in total)
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
INSTALL_BUILD ?= build-install
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX     ?= /usr/local
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180

.PHONY: all deps build test test-sanitize run bench fuzz clean install FORCE

all: build

# Every command first installs what is missing; when nothing is, this only checks.
deps:
	scripts/install-deps

# A tree is configured when it has no build.ninja, and again whenever the
# CMAKE_FLAGS given differ from those of its last successful configure (kept
# in <tree>/.make-cmake-flags), so that flags given to an existing tree take
# effect. CMake keeps a setting once given: leaving a flag out undoes nothing.
export CMAKE_FLAGS
reconfigure = $(if $(call differ,x$(CMAKE_FLAGS),x$(file <$1/.make-cmake-flags)),FORCE)
# Not empty when the two texts differ.
differ = $(subst $1,,$2)$(subst $2,,$1)
forget_flags = rm -f $1/.make-cmake-flags
record_flags = printf '%s\n' "$$CMAKE_FLAGS" >$1/.make-cmake-flags

$(BUILD)/build.ninja: $(call reconfigure,$(BUILD)) | deps
	@$(call forget_flags,$(BUILD))
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	@$(call record_flags,$(BUILD))

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory test-sanitize

# The parsers of outside input (URL, JSON readers, settings) under ASan and UBSan.
$(SAN_BUILD)/build.ninja: $(call reconfigure,$(SAN_BUILD)) | deps
	@$(call forget_flags,$(SAN_BUILD))
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_BUILD_APP=OFF -DQEL_BUILD_BENCH=OFF \
	  $(CMAKE_FLAGS)
	@$(call record_flags,$(SAN_BUILD))

test-sanitize: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# A Release build of the installed targets alone: no tests, no benchmarks.
# Configured on every install, so that CMAKE_FLAGS given now (an operator's
# own updater key, say) always take effect.
install: deps
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target qelora-desktop qel_app qel-icon
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX) --strip

# Only what the demo runs: the program (with its application library and
# engine runtime) and the window tool that waits for its drawing.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qelora-desktop qel-xwin
	scripts/run-demo

bench: build
	scripts/run-bench

# The readers of outside input under libFuzzer (clang-16 and libclang-rt-16-dev).
$(FUZZ_BUILD)/build.ninja:
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON \
	  -DQEL_BUILD_BENCH=OFF

fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qel_fuzzers
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

FORCE:

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(INSTALL_BUILD)
