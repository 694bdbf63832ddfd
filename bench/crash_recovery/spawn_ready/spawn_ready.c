// Times a supervisor's start as the application sees it: posix_spawn from a
// native process with the registration's argument line, then an inotify
// wait for the ready file. Prints one line of microseconds per run.
//
//   qel-bench-spawn-ready RUNS DIR PROGRAM   the supervisor of PROGRAM, which
//                                            is then asked to leave (update_handoff)
//   qel-bench-spawn-ready RUNS DIR --floor   touch creating the ready file
//   qel-bench-spawn-ready --sleep-loop       sleeps 250 ms, again and again: the
//                                            floor of the supervisor's idle CPU
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int write_word(const char* path, const char* word) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "w");
  if (!f || fputs(word, f) < 0 || fclose(f) != 0) return -1;
  return rename(tmp, path);
}

// Waits up to 5 s for `name` to appear in the watched directory.
static int wait_for(int watch, const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  double deadline = now_us() + 5e6;
  char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  while (access(path, F_OK) != 0) {
    double left = deadline - now_us();
    if (left <= 0) return -1;
    struct pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, (int)(left / 1000) + 1) > 0 && read(watch, buffer, sizeof buffer) < 0 && errno != EAGAIN) return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--sleep-loop") == 0) {
    const struct timespec quarter = {0, 250000000};
    for (;;) nanosleep(&quarter, NULL);
  }
  if (argc != 4) {
    fprintf(stderr, "usage: %s RUNS DIR PROGRAM|--floor\n", argv[0]);
    return 2;
  }
  const int runs = atoi(argv[1]);
  const char* dir = argv[2];
  const char* program = argv[3];
  const int floor = strcmp(program, "--floor") == 0;
  char intent[4096], history[4096], log[4096], ready[4096], parent[32];
  snprintf(intent, sizeof intent, "%s/intent.state", dir);
  snprintf(history, sizeof history, "%s/restart-history.json", dir);
  snprintf(log, sizeof log, "%s/crash-recovery.log", dir);
  snprintf(ready, sizeof ready, "%s/ready.state", dir);
  snprintf(parent, sizeof parent, "%d", (int)getpid());
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, dir, IN_CREATE | IN_MOVED_TO) < 0) {
    perror("inotify");
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    unlink(ready);
    if (write_word(intent, "armed\n") != 0) {
      perror(intent);
      return 1;
    }
    char* supervisor[] = {(char*)program, "--qel-crash-supervisor", parent, intent, history, log, ready,
                          (char*)program, "--", NULL};
    char* touch[] = {"touch", ready, NULL};
    char** args = floor ? touch : supervisor;
    pid_t child;
    double started = now_us();
    int error = floor ? posix_spawnp(&child, "touch", NULL, NULL, args, environ)
                      : posix_spawn(&child, program, NULL, NULL, args, environ);
    if (error != 0) {
      fprintf(stderr, "spawn: %s\n", strerror(error));
      return 1;
    }
    if (wait_for(watch, dir, "ready.state") != 0) {
      fprintf(stderr, "no ready file within 5 s\n");
      kill(child, SIGKILL);
      return 1;
    }
    printf("%.0f\n", now_us() - started);
    fflush(stdout);
    if (!floor && write_word(intent, "update_handoff\n") != 0) kill(child, SIGKILL);
    waitpid(child, NULL, 0);
  }
  return 0;
}
