// Built into the test programs of the sanitizer build only.
//
// OpenSSL keeps per-thread state that it frees from a thread-exit handler;
// a network thread still inside a request when the test's process ends
// leaves that block behind, and LeakSanitizer, which cannot walk
// libcrypto's frames, reports it as a direct leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
