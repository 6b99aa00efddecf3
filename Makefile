# Thin wrapper over CMake. `make demo` installs, builds and renders the demo piece;
# `make test` runs the whole test suite (normal build, sanitizer builds, fuzzers) with the test
# services it needs (a PulseAudio daemon) started around it; `make package` makes the Debian package.
BUILD ?= build
PACKAGE_BUILD ?= build-package
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Each step of a run prints its time, and .ci/run lists them all at its end (scripts/phase).
PHASE = scripts/phase

.PHONY: all deps configure build demo test test-suite check check-asan check-tsan fuzz bench package check-package clean

all: build

deps:
	scripts/install-deps

configure: deps
	$(PHASE) "configure (normal)" cmake -S . -B $(BUILD) -G Ninja -DQUILLORA_WERROR=ON -DQUILLORA_BUILD_TESTS=ON

build: configure
	$(PHASE) "build (normal)" cmake --build $(BUILD) -j $(JOBS)

# The demo needs the executable and the plug-ins with their bundles, not the tests: it builds the
# `runtime` target of the same build tree, which `make build` later completes.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target runtime
	scripts/render-demo $(BUILD)

check: build
	$(PHASE) "tests (normal)" scripts/run-tests $(BUILD)

# The benchmarks are built (so they keep compiling) and run by the normal build only.
check-asan: deps
	$(PHASE) "configure (ASan/UBSan)" cmake -S . -B $(ASAN_BUILD) -G Ninja -DQUILLORA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DQUILLORA_SANITIZE=address,undefined -DQUILLORA_BUILD_BENCHMARKS=OFF
	$(PHASE) "build (ASan/UBSan)" cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(PHASE) "tests (ASan/UBSan)" scripts/run-tests $(ASAN_BUILD)

# The threaded parts (the frame clock's publication, the MIDI queue's producers, the LV2 worker and
# instantiation threads, the reference piano's sample loader and its saves while it plays, the
# render loop driving them, the PulseAudio main loops and their callers, the PipeWire connection and
# its data thread, the live host with its delayed-MIDI feeder and serve, the editor's UI link) under
# ThreadSanitizer.
TSAN_TESTS = core_tests lv2_tests reference_piano_tests reference_piano_host_tests offline_tests pulse_tests pipewire_tests live_tests serve_tests editor_tests
check-tsan: deps
	$(PHASE) "configure (TSan)" cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUILLORA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DQUILLORA_SANITIZE=thread -DQUILLORA_BUILD_BENCHMARKS=OFF
	$(PHASE) "build (TSan)" cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	$(PHASE) "tests (TSan)" sh -c 'set -e; for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/live/libpulse.tsan.supp" $(TSAN_BUILD)/bin/$$t --gtest_brief=1; \
	done'

fuzz: deps
	$(PHASE) "fuzzers" env FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# The whole suite with the shared test services (scripts/test-services) running around it.
test: deps
	scripts/test-services $(MAKE) test-suite

test-suite: check check-asan check-tsan fuzz

bench: build
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	scripts/run-benchmarks $(BUILD)

# The Debian package, from a build tree of its own without tests (installs under /usr), compiled,
# linked and stripped as Debian builds its own packages, all hardening on.
package: deps
	eval "$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"; \
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DQUILLORA_WERROR=ON -DQUILLORA_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$CPPFLAGS $$CFLAGS" -DCMAKE_CXX_FLAGS="$$CPPFLAGS $$CXXFLAGS" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$$LDFLAGS" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$$LDFLAGS" -DCMAKE_STRIP=$(CURDIR)/cmake/debian/strip
	$(PHASE) "build (package)" cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	$(PHASE) "package (cpack)" sh -c 'cd $(PACKAGE_BUILD) && cpack -G DEB'

# What CI checks of the package: apt would install it here, and the demo renders from its contents.
check-package: package
	$(PHASE) "package checks" scripts/check-package $(PACKAGE_BUILD)/quillora-piano-host_*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(PACKAGE_BUILD) build-fuzz
