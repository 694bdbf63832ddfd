// Preloaded into a WebKitGTK program and every process it starts (LD_PRELOAD)
// by bench/startup/phases.js: notes when each process starts and when the
// program reaches the steps every WebKitGTK start goes through, one line per
// event, "<event> <pid> <milliseconds since the epoch>", appended to the file
// named by QEL_BENCH_PHASES. The wrapped functions forward to the real ones.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void note(const char* event) {
  const char* file = getenv("QEL_BENCH_PHASES");
  if (!file) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char line[256];
  int n = snprintf(line, sizeof line, "%s %d %.3f\n", event, (int)getpid(), now.tv_sec * 1e3 + now.tv_nsec / 1e6);
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: lines of several processes never interleave.
  if (n > 0) (void)!write(fd, line, (size_t)n);
  close(fd);
}

// "start:<program>", with the first argument for the crash-recovery supervisor.
__attribute__((constructor)) static void started(void) {
  char args[512] = {0};
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? read(fd, args, sizeof args - 1) : -1;
  if (fd >= 0) close(fd);
  const char* program = got > 0 ? args : "?";
  const char* base = strrchr(program, '/');
  base = base ? base + 1 : program;
  const char* first = got > 0 && (size_t)got > strlen(args) + 1 ? args + strlen(args) + 1 : "";
  char event[160];
  snprintf(event, sizeof event, "start:%s%s", base, strcmp(first, "--qel-crash-supervisor") == 0 ? ":supervisor" : "");
  for (char* c = event; *c; ++c)
    if (*c == ' ') *c = '_';
  note(event);
}

// The real function: next in the search order, or, for a program that loaded
// its toolkit with dlopen(RTLD_LOCAL), from WebKit's own dependency tree.
static void* real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) {
    void* webkit = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOLOAD | RTLD_LAZY);
    if (webkit) f = dlsym(webkit, name);
  }
  if (!f) {
    fprintf(stderr, "phases_shim: %s not found\n", name);
    abort();
  }
  return f;
}

typedef void* Object;

void gtk_init(int* argc, char*** argv) {
  static void (*f)(int*, char***);
  if (!f) f = real("gtk_init");
  note("toolkit");
  f(argc, argv);
}

int gtk_init_check(int* argc, char*** argv) {
  static int (*f)(int*, char***);
  if (!f) f = real("gtk_init_check");
  note("toolkit");
  return f(argc, argv);
}

#define CONTEXT(name, params, args)        \
  Object name params {                     \
    static Object(*f) params;              \
    if (!f) f = real(#name);               \
    Object context = f args;               \
    note("web-context");                   \
    return context;                        \
  }
CONTEXT(webkit_web_context_new, (void), ())
CONTEXT(webkit_web_context_get_default, (void), ())
CONTEXT(webkit_web_context_new_with_website_data_manager, (Object manager), (manager))

void webkit_web_view_load_uri(Object view, const char* uri) {
  static void (*f)(Object, const char*);
  if (!f) f = real("webkit_web_view_load_uri");
  note("load-uri");
  f(view, uri);
}

// The program's own pages, served by a URI-scheme handler.
const char* webkit_uri_scheme_request_get_uri(Object request) {
  static const char* (*f)(Object);
  if (!f) f = real("webkit_uri_scheme_request_get_uri");
  note("scheme-request");
  return f(request);
}
