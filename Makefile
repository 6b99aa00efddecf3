# Thin wrapper over CMake. `make demo` installs, builds and renders the demo piece;
# `make test` runs the whole test suite (normal build, sanitizer build, fuzzers).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps build demo test check check-asan fuzz bench clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DQUILLORA_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	scripts/render-demo $(BUILD)

check: build
	scripts/run-tests $(BUILD)

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DQUILLORA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DQUILLORA_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	scripts/run-tests $(ASAN_BUILD)

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

test: check check-asan fuzz

bench: build
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
