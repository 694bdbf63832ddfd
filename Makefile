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

.PHONY: all deps build test test-sanitize run bench fuzz clean install

all: build

# Every command first installs what is missing; when nothing is, this only checks.
deps:
	scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory test-sanitize

# The parsers of outside input (URL, JSON readers, settings) under ASan and UBSan.
$(SAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_BUILD_APP=OFF -DQEL_BUILD_BENCH=OFF \
	  $(CMAKE_FLAGS)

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

run: build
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

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(INSTALL_BUILD)
