// readdir is interposed for the whole test program (the C++ library's
// directory iterators call it through the dynamic linker, which finds the
// program's own definition first); unarmed, it is the system's.
#include "failing_readdir.h"

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> g_entries_left{-1};  // -1: not armed

using Readdir = dirent* (*)(DIR*);

Readdir system_readdir() {
  static const Readdir real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  return real;
}

}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  int left = g_entries_left.load();
  while (left >= 0 && !g_entries_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    g_entries_left.store(-1);
    errno = EIO;
    return nullptr;
  }
  return system_readdir()(dir);
}

namespace test_support {

void fail_directory_reads_after(int entries_before_failure) { g_entries_left.store(entries_before_failure); }
void stop_failing_directory_reads() { g_entries_left.store(-1); }

}  // namespace test_support
