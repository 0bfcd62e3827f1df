/* A read-only FUSE file system that passes a real folder through and waits
 * a fixed time in every request, as a file server (NFS, SMB) or a slow disk
 * makes each request wait: for bench/run.py --fuse.
 *
 *   latencyfs SOURCE MOUNTPOINT [--delay-us N] [--threads N] [--stats FILE]
 *
 * --delay-us  the wait in every request, in microseconds (default 1000)
 * --threads   the most requests served at once (default 64); the kernel
 *             sends no more at once than it has callers waiting, and no
 *             more read-ahead than its max_background (12 by default)
 * --stats     where to write, when unmounted (SIGTERM or SIGINT), what was
 *             asked: requests by kind, read requests and bytes, the most
 *             requests in flight and the mean while any was
 *
 * The kernel caches no entry and no attribute (their timeouts are 0), so
 * every lookup, stat and open asks; file data stays in the page cache as
 * usual (drop the caches for a cold run). Runs in the foreground. */
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

enum { kGetattr, kReaddir, kOpendir, kReleasedir, kOpen, kRead, kRelease, kFlush, kStatfs, kAccess, kReadlink, kKinds };
static const char* const kNames[kKinds] = {"getattr", "readdir", "opendir", "releasedir", "open", "read",
                                           "release", "flush",   "statfs",  "access",     "readlink"};

static int source_fd = -1;
static long delay_us = 1000;
static const char* stats_path = NULL;

static atomic_ulong counts[kKinds];
static atomic_ulong read_bytes;
static pthread_mutex_t flight_lock = PTHREAD_MUTEX_INITIALIZER;
static long in_flight = 0, most_in_flight = 0;
static double flight_area = 0, busy_time = 0, last_change = 0, first_request = -1, last_request = 0;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Counts a request in flight from here to flight_end(), then waits. */
static void flight_begin(int kind) {
  atomic_fetch_add(&counts[kind], 1);
  pthread_mutex_lock(&flight_lock);
  const double t = now_seconds();
  if (first_request < 0) first_request = t;
  if (in_flight > 0) {
    flight_area += (double)in_flight * (t - last_change);
    busy_time += t - last_change;
  }
  last_change = t;
  if (++in_flight > most_in_flight) most_in_flight = in_flight;
  pthread_mutex_unlock(&flight_lock);
  if (delay_us > 0) {
    struct timespec d = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
  }
}

static void flight_end(void) {
  pthread_mutex_lock(&flight_lock);
  const double t = now_seconds();
  flight_area += (double)in_flight * (t - last_change);
  busy_time += t - last_change;
  last_change = t;
  last_request = t;
  --in_flight;
  pthread_mutex_unlock(&flight_lock);
}

/* The path below the source folder ("." for its top). */
static const char* rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

static void* lfs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return NULL;
}

static int lfs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  flight_begin(kGetattr);
  const int r = fi ? fstat((int)fi->fh, st) : fstatat(source_fd, rel(path), st, AT_SYMLINK_NOFOLLOW);
  const int e = errno;
  flight_end();
  return r == 0 ? 0 : -e;
}

static int lfs_access(const char* path, int mask) {
  flight_begin(kAccess);
  const int r = faccessat(source_fd, rel(path), mask, AT_SYMLINK_NOFOLLOW);
  const int e = errno;
  flight_end();
  return r == 0 ? 0 : -e;
}

static int lfs_readlink(const char* path, char* buf, size_t size) {
  flight_begin(kReadlink);
  const ssize_t n = readlinkat(source_fd, rel(path), buf, size - 1);
  const int e = errno;
  flight_end();
  if (n < 0) return -e;
  buf[n] = 0;
  return 0;
}

static int lfs_opendir(const char* path, struct fuse_file_info* fi) {
  flight_begin(kOpendir);
  const int fd = openat(source_fd, rel(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : NULL;
  const int e = errno;
  if (!d && fd >= 0) close(fd);
  flight_end();
  if (!d) return -e;
  fi->fh = (uint64_t)(uintptr_t)d;
  return 0;
}

static int lfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                       enum fuse_readdir_flags flags) {
  (void)path;
  (void)flags;
  flight_begin(kReaddir);
  DIR* d = (DIR*)(uintptr_t)fi->fh;
  if (offset == 0) rewinddir(d);
  else seekdir(d, offset);
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = (mode_t)DTTOIF(e->d_type);
    if (filler(buf, e->d_name, &st, telldir(d), 0)) break;
  }
  flight_end();
  return 0;
}

static int lfs_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  flight_begin(kReleasedir);
  closedir((DIR*)(uintptr_t)fi->fh);
  flight_end();
  return 0;
}

static int lfs_open(const char* path, struct fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  flight_begin(kOpen);
  const int fd = openat(source_fd, rel(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (fi->flags & O_NONBLOCK));
  const int e = errno;
  flight_end();
  if (fd < 0) return -e;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int lfs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  flight_begin(kRead);
  const ssize_t n = pread((int)fi->fh, buf, size, offset);
  const int e = errno;
  if (n > 0) atomic_fetch_add(&read_bytes, (unsigned long)n);
  flight_end();
  return n < 0 ? -e : (int)n;
}

static int lfs_flush(const char* path, struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  flight_begin(kFlush);
  flight_end();
  return 0;
}

static int lfs_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  flight_begin(kRelease);
  close((int)fi->fh);
  flight_end();
  return 0;
}

static int lfs_statfs(const char* path, struct statvfs* st) {
  (void)path;
  flight_begin(kStatfs);
  const int r = fstatvfs(source_fd, st);
  const int e = errno;
  flight_end();
  return r == 0 ? 0 : -e;
}

static const struct fuse_operations ops = {
    .getattr = lfs_getattr,
    .readlink = lfs_readlink,
    .open = lfs_open,
    .read = lfs_read,
    .statfs = lfs_statfs,
    .flush = lfs_flush,
    .release = lfs_release,
    .opendir = lfs_opendir,
    .readdir = lfs_readdir,
    .releasedir = lfs_releasedir,
    .init = lfs_init,
    .access = lfs_access,
};

static void write_stats(void) {
  if (!stats_path) return;
  FILE* f = fopen(stats_path, "w");
  if (!f) return;
  unsigned long total = 0;
  for (int k = 0; k < kKinds; ++k) {
    total += atomic_load(&counts[k]);
    fprintf(f, "%s %lu\n", kNames[k], atomic_load(&counts[k]));
  }
  const double span = last_request > first_request && first_request >= 0 ? last_request - first_request : 0;
  fprintf(f, "requests %lu\nread_bytes %lu\nmost_in_flight %ld\n", total, atomic_load(&read_bytes), most_in_flight);
  fprintf(f, "mean_in_flight_busy %.2f\nmean_in_flight %.2f\nbusy_seconds %.3f\nspan_seconds %.3f\n",
          busy_time > 0 ? flight_area / busy_time : 0, span > 0 ? flight_area / span : 0, busy_time, span);
  fclose(f);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: latencyfs SOURCE MOUNTPOINT [--delay-us N] [--threads N] [--stats FILE]\n");
    return 2;
  }
  unsigned threads = 64;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--delay-us") == 0) {
      delay_us = atol(argv[i + 1]);
    } else if (strcmp(argv[i], "--threads") == 0) {
      threads = (unsigned)atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--stats") == 0) {
      stats_path = argv[i + 1];
    } else {
      fprintf(stderr, "latencyfs: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  source_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  char* fargv[] = {argv[0], (char*)"-o", (char*)"ro,default_permissions,fsname=latencyfs,subtype=latencyfs", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, NULL);
  if (!fuse) return 1;
  if (fuse_mount(fuse, argv[2]) != 0) return 1;
  if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) return 1;
  struct fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, threads);
  fuse_loop_cfg_set_idle_threads(config, threads);
  const int r = fuse_loop_mt(fuse, config);
  fuse_loop_cfg_destroy(config);
  fuse_remove_signal_handlers(fuse_get_session(fuse));
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  write_stats();
  return r == 0 ? 0 : 1;
}
