/* Runs one command and prints what it cost, for bench/run.py:
 *   measure OUT_FILE COMMAND [ARGS...]
 * prints "wall cpu maxrss_bytes rchar read_bytes exit_status sys" on stdout
 * (cpu is user and system time together, sys the system time alone).
 * Written in C and kept small, because a child's peak memory (ru_maxrss)
 * includes what the launcher occupied before exec. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: measure OUT_FILE COMMAND [ARGS...]\n");
    return 2;
  }
  const double t0 = now();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (out < 0 || nul < 0) _exit(127);
    dup2(nul, 0);
    dup2(out, 1);
    dup2(nul, 2);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  /* Wait without reaping: /proc/PID/io still holds the totals. */
  siginfo_t info;
  if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0) return 1;
  const double wall = now() - t0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/io", (int)pid);
  unsigned long long rchar = 0, readBytes = 0;
  FILE* io = fopen(path, "r");
  if (io) {
    char line[128];
    while (fgets(line, sizeof line, io)) {
      sscanf(line, "rchar: %llu", &rchar);
      sscanf(line, "read_bytes: %llu", &readBytes);
    }
    fclose(io);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 1;
  const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  const double sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  printf("%.6f %.6f %llu %llu %llu %d %.6f\n", wall, cpu, (unsigned long long)ru.ru_maxrss * 1024ULL, rchar, readBytes,
         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), sys);
  return 0;
}
