// The editor of bench/save_race.py: watches folders with inotify and, on
// the program's own events, saves over files' names as editors do (a new
// file written beside the old one, then renamed over its name). Nothing
// here slows the program down; it only reacts to what the program does.
//
//   saverace record DIR...  prints every event as "INDEX MASK NAME" (INDEX:
//                           the DIR's place in the list) until SIGTERM
//   saverace race PLAN SAVES  PLAN's lines: "W DIR" (a folder to watch, in
//                           order) and "T INDEX MASK COUNT NAME TARGET VERSION
//                           SPIN": on the COUNT-th event MASK on NAME in
//                           folder INDEX (NAME ending in "*": any name that
//                           starts so), wait SPIN nanoseconds (busy) and save
//                           VERSION over TARGET (written beforehand into
//                           the folder SAVES, on TARGET's file system, then
//                           renamed over TARGET); prints "saved TARGET" or
//                           "failed TARGET ERROR" for each, at SIGTERM
//
// Both print "ready" once every watch is in place.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#define MAX_WATCHES 4096
#define MAX_TRIGGERS 4096
#define MASK                                                                                                    \
  (IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | \
   IN_ATTRIB)

static volatile sig_atomic_t stop;
static void on_term(int sig) {
  (void)sig;
  stop = 1;
}

struct trigger {
  int index;
  unsigned mask;
  long count, seen;
  char name[NAME_MAX + 2];
  char *target, *version;
  char temp[PATH_MAX];
  long spin;
  int fired;
  int error;  // 0 when saved
};

static int wds[MAX_WATCHES];
static int nwatches;
static struct trigger triggers[MAX_TRIGGERS];
static int ntriggers;

static int index_of(int wd) {
  for (int i = 0; i < nwatches; ++i)
    if (wds[i] == wd) return i;
  return -1;
}

static int name_matches(const char* pattern, const char* name) {
  const size_t n = strlen(pattern);
  if (n > 0 && pattern[n - 1] == '*') return strncmp(pattern, name, n - 1) == 0;
  return strcmp(pattern, name) == 0;
}

static void spin(long ns) {
  if (ns <= 0) return;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  do {
    clock_gettime(CLOCK_MONOTONIC, &b);
  } while ((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) < ns);
}

// A save as editors make one: the new version is written beside (here, in
// the folder of the saves, on the same file system, so that no search sees
// it), then renamed over the name; only the rename waits for the event.
static int prepare(struct trigger* t, const char* saves, int number) {
  if (snprintf(t->temp, sizeof t->temp, "%s/.save-%d", saves, number) >= (int)sizeof t->temp) return ENAMETOOLONG;
  const int fd = open(t->temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const size_t n = strlen(t->version);
  const int e = write(fd, t->version, n) == (ssize_t)n ? 0 : (errno ? errno : EIO);
  close(fd);
  return e;
}

static int save_over(const struct trigger* t) { return rename(t->temp, t->target) == 0 ? 0 : errno; }

static void on_event(const struct inotify_event* ev, int record) {
  const int index = index_of(ev->wd);
  const char* name = ev->len ? ev->name : "";
  if (index < 0) return;
  const unsigned mask = ev->mask & (MASK | IN_ISDIR);
  if (record) {
    printf("%d %u %s\n", index, mask, name);
    return;
  }
  for (int i = 0; i < ntriggers; ++i) {
    struct trigger* t = &triggers[i];
    if (t->fired || t->index != index || t->mask != mask || !name_matches(t->name, name)) continue;
    if (++t->seen != t->count) continue;
    spin(t->spin);
    t->error = save_over(t);
    t->fired = 1;
  }
}

static int watch(int fd, const char* dir) {
  if (nwatches == MAX_WATCHES) return -1;
  const int wd = inotify_add_watch(fd, dir, MASK | IN_ONLYDIR);
  if (wd < 0) {
    fprintf(stderr, "saverace: cannot watch %s: %s\n", dir, strerror(errno));
    return -1;
  }
  wds[nwatches++] = wd;
  return 0;
}

static int read_plan(int fd, const char* path, const char* saves) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char* line = NULL;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) > 0) {
    if (line[n - 1] == '\n') line[--n] = '\0';
    if (line[0] == 'W' && line[1] == ' ') {
      if (watch(fd, line + 2) != 0) return -1;
    } else if (line[0] == 'T' && ntriggers < MAX_TRIGGERS) {
      struct trigger* t = &triggers[ntriggers];
      char target[PATH_MAX], version[4096];
      if (sscanf(line, "T %d %u %ld %256s %4095s %4095s %ld", &t->index, &t->mask, &t->count, t->name, target,
                 version, &t->spin) != 7)
        return -1;
      t->target = strdup(target);
      t->version = strdup(version);
      if (prepare(t, saves, ntriggers) != 0) return -1;
      ++ntriggers;
    }
  }
  free(line);
  fclose(f);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "record") != 0 && strcmp(argv[1], "race") != 0)) {
    fprintf(stderr, "usage: saverace record DIR... | saverace race PLAN SAVES\n");
    return 2;
  }
  const int record = strcmp(argv[1], "record") == 0;
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return 1;
  if (record) {
    for (int i = 2; i < argc; ++i)
      if (watch(fd, argv[i]) != 0) return 1;
  } else if (argc != 4 || read_plan(fd, argv[2], argv[3]) != 0) {
    fprintf(stderr, "saverace: bad plan %s\n", argv[2]);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  static char buf[1 << 20] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, stop ? 0 : 20);
    if (ready <= 0) {
      if (stop) break;
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    for (char* at = buf; at < buf + n;) {
      const struct inotify_event* ev = (const struct inotify_event*)at;
      if (ev->mask & IN_Q_OVERFLOW) fprintf(stderr, "saverace: events lost (queue overflow)\n");
      on_event(ev, record);
      at += sizeof(struct inotify_event) + ev->len;
    }
  }
  for (int i = 0; i < ntriggers; ++i) {
    if (!triggers[i].fired) continue;
    if (triggers[i].error)
      printf("failed %s %s\n", triggers[i].target, strerror(triggers[i].error));
    else
      printf("saved %s\n", triggers[i].target);
  }
  return 0;
}
