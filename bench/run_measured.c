// run_measured PROGRAM [ARG...]: runs PROGRAM once, its output thrown away, and prints
// "<wall nanoseconds> <peak resident KiB> <wait status>" on one line.
//
// The start-up benchmarks run the program under test through this small static helper so that the
// peak reported by wait4() is the program's own: Linux counts the memory a process had before its
// exec into its peak, and a child forked or vforked by the (large) benchmark process itself would
// report at least that process's size.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[1], &actions, NULL, argv + 1, environ);
  if (rc != 0) {
    fprintf(stderr, "%s: cannot start %s\n", argv[0], argv[1]);
    return 127;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("wait4");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long ns =
      (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  printf("%lld %ld %d\n", ns, usage.ru_maxrss, status);
  return 0;
}
