// Measures ways of comparing files of equal size whose data is in the page
// cache, the work of the content check's body stage: every file of a size
// shared by others is read whole and compared with the first, the byte sum
// taken once for each block.
//
//   readvariants DIR [ROUNDS]
//
// Variants, each over all files that share a size, ROUNDS times in turns:
//   pread-B     pread() of blocks of B KiB into a buffer per file
//   preadv2-B   the same with RWF_NOWAIT (a block not in memory would be
//               read again plainly; none is, the cache being warm)
//   mmap        each file mapped whole (MAP_POPULATE, MADV_SEQUENTIAL) and
//               compared in place: no copy out of the page cache
// Prints each variant's median wall and CPU time and the bytes compared.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

std::map<std::uint64_t, std::vector<std::string>> bySize;

int Collect(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode) && st->st_size > 0) {
    bySize[static_cast<std::uint64_t>(st->st_size)].push_back(path);
  }
  return 0;
}

std::uint32_t Sum(const unsigned char* p, std::size_t n) {
  std::uint64_t s = 0;
  std::size_t i = 0;
  // Eight bytes at a time into four lanes of 16 bits, folded before they
  // can overflow.
  while (i + 8 <= n) {
    std::uint64_t lanes = 0;
    for (std::size_t k = 0; k < 256 && i + 8 <= n; ++k, i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      lanes += w & 0x00ff00ff00ff00ffULL;
      lanes += (w >> 8) & 0x00ff00ff00ff00ffULL;
    }
    for (int k = 0; k < 4; ++k) s += (lanes >> (16 * k)) & 0xffff;
  }
  for (; i < n; ++i) s += p[i];
  return static_cast<std::uint32_t>(s);
}

// One buffer per file of a size, kept across sizes.
std::vector<std::vector<unsigned char>> buffers;

double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reads the files of one size block by block in step, compares each block
// with the first file's, sums the first file's block once.
std::uint64_t ByReads(const std::vector<std::string>& files, std::uint64_t size, std::size_t block, bool nowait,
                      std::uint32_t& sum) {
  std::vector<int> fds;
  for (const std::string& f : files) fds.push_back(open(f.c_str(), O_RDONLY | O_CLOEXEC));
  if (buffers.size() < files.size()) buffers.resize(files.size());
  for (auto& b : buffers) {
    if (b.size() < block) b.resize(block);
  }
  std::vector<bool> alike(files.size(), true);
  std::uint64_t compared = 0;
  for (std::uint64_t at = 0; at < size; at += block) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - at));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!alike[i]) continue;
      ssize_t got = -1;
      if (nowait) {
        struct iovec v = {buffers[i].data(), n};
        got = preadv2(fds[i], &v, 1, static_cast<off_t>(at), RWF_NOWAIT);
      }
      if (got != static_cast<ssize_t>(n)) got = pread(fds[i], buffers[i].data(), n, static_cast<off_t>(at));
      compared += n;
      if (i > 0 && std::memcmp(buffers[i].data(), buffers[0].data(), n) != 0) alike[i] = false;
    }
    sum += Sum(buffers[0].data(), n);
  }
  for (int fd : fds) close(fd);
  return compared;
}

std::uint64_t ByMaps(const std::vector<std::string>& files, std::uint64_t size, std::uint32_t& sum) {
  std::vector<const unsigned char*> maps;
  for (const std::string& f : files) {
    const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) std::exit(1);
    madvise(p, size, MADV_SEQUENTIAL);
    maps.push_back(static_cast<const unsigned char*>(p));
  }
  std::uint64_t compared = size;
  for (std::size_t i = 1; i < maps.size(); ++i) {
    compared += size;
    (void)std::memcmp(maps[i], maps[0], size);
  }
  sum += Sum(maps[0], size);
  for (const unsigned char* p : maps) munmap(const_cast<unsigned char*>(p), size);
  return compared;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: readvariants DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  nftw(argv[1], Collect, 64, FTW_PHYS);
  struct Variant {
    const char* name;
    std::size_t block;  // 0: mmap
    bool nowait;
    std::vector<double> wall, cpu;
    std::uint64_t bytes = 0;
  };
  std::vector<Variant> variants = {{"pread-64", 64 << 10, false, {}, {}},   {"pread-128", 128 << 10, false, {}, {}},
                                   {"pread-256", 256 << 10, false, {}, {}}, {"pread-1024", 1 << 20, false, {}, {}},
                                   {"preadv2-128", 128 << 10, true, {}, {}}, {"mmap", 0, false, {}, {}}};
  std::uint32_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (Variant& v : variants) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = CpuSeconds();
      std::uint64_t bytes = 0;
      for (const auto& [size, files] : bySize) {
        if (files.size() < 2) continue;
        bytes += v.block ? ByReads(files, size, v.block, v.nowait, sink) : ByMaps(files, size, sink);
      }
      v.wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      v.cpu.push_back(CpuSeconds() - c0);
      v.bytes = bytes;
    }
  }
  for (Variant& v : variants) {
    std::sort(v.wall.begin(), v.wall.end());
    std::sort(v.cpu.begin(), v.cpu.end());
    std::printf("%-12s wall %.4f s  cpu %.4f s  %.1f MB compared\n", v.name, v.wall[v.wall.size() / 2],
                v.cpu[v.cpu.size() / 2], static_cast<double>(v.bytes) / 1e6);
  }
  return sink == 0xdeadbeef;
}
