# Thin wrapper over CMake for the two commands a newcomer needs.
#   make test   configure, build and run every test (also the sanitizer build of the readers)
#   make run    build the program and start it against the local demo web application
#   make install PREFIX=...   install the program (default prefix /usr/local)
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX     ?= /usr/local

.PHONY: all deps build test test-sanitize run bench clean install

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
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_BUILD_APP=OFF -DQEL_BUILD_BENCH=OFF

test-sanitize: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

run: build
	scripts/run-demo

bench: build
	scripts/run-bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
