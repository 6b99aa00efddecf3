// Sanitizer settings built into the editor tests, so that they hold however the binary is run.
//
// cairo's font machinery (used by the reference piano's UI on the main thread) keeps process-wide
// caches until exit and takes its internal locks in an order ThreadSanitizer reports as a
// potential deadlock within one thread; neither is a fault of the code under test.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcairo.so\nleak:libfontconfig.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libcairo.so\n";
}
