# Thin wrapper over CMake. `make demo` installs, builds and renders the demo piece;
# `make test` runs the whole test suite (normal build, sanitizer builds, fuzzers).
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps build demo test check check-asan check-tsan fuzz bench clean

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

# The threaded parts (the MIDI queue's producers, the LV2 worker and instantiation threads, the
# reference piano's sample loader, the render loop driving them, the editor's UI link) under ThreadSanitizer.
TSAN_TESTS = lv2_tests reference_piano_tests reference_piano_host_tests offline_tests editor_tests
check-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUILLORA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DQUILLORA_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	set -e; for t in $(TSAN_TESTS); do TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/bin/$$t --gtest_brief=1; done

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

test: check check-asan check-tsan fuzz

bench: build
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
