// Writes the benchmark trees: the same seed gives the same tree, byte for
// byte, names and layout included.
//
//   gentree KIND DIR [--quick] [--seed N] [--files N]
//
// KIND is one of
//   big     12 files of 256 MiB: 4 identical, 4 equal to those but for the
//           last byte, 4 distinct (--quick: 16 MiB each)
//   photos  1,200 files of 0.5 to 2.8 MB (about 2 GB): 10% exact copies,
//           10% twins of equal size differing only in the first or the last
//           4 KiB (--quick: 120 files)
//   source  220,000 files of 16 B to 64 KiB in nested folders, names drawn
//           from a small vocabulary, 15% copies, a few hard links and empty
//           files (--quick: 22,000 files; --files N: the first N of them)
//   small   1,000,000 files of 0 to 64 bytes in 10,000 folders, 10% copies
//           (--quick: 100,000 files in 1,000 folders)
//   middle  100,000 files of 8 KiB in 100 folders that differ only in 16
//           bytes at their middle, every 20th a copy of an earlier one: one
//           size run of many files that agree at both ends (--quick: 10,000)
//   collide 20,000 files of 16 KiB in 20 folders that agree on their byte
//           sum and on every byte but 16 at offset 2,000, which hold one
//           permutation of the same 16 values per file, every 20th a copy of
//           an earlier one: blocks alike at both ends and in their sums
//           (--quick: 2,000)
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "gentree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void MakeDirs(const std::string& path) {
  std::string p;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!p.empty() && mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + p);
    }
    if (i < path.size()) p += path[i];
  }
}

void WriteAll(const std::string& path, const char* data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("write " + path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) Die("close " + path);
}

void WriteAll(const std::string& path, const std::string& bytes) { WriteAll(path, bytes.data(), bytes.size()); }

// Pseudo-random bytes from a seed, so a file's contents can be made again.
void Fill(std::string& out, std::size_t size, std::uint64_t seed) {
  out.resize(size);
  Rng r{seed};
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t v = r.next();
    std::memcpy(&out[i], &v, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(r.next());
}

void Big(const std::string& dir, bool quick, Rng& rng) {
  const std::size_t size = quick ? (16u << 20) : (256u << 20);
  MakeDirs(dir);
  std::string base, other;
  Fill(base, size, rng.next());
  for (int i = 0; i < 4; ++i) WriteAll(dir + "/same" + std::to_string(i) + ".bin", base);
  for (int i = 0; i < 4; ++i) {
    other = base;
    other.back() = static_cast<char>(base.back() ^ (i + 1));
    WriteAll(dir + "/lastbyte" + std::to_string(i) + ".bin", other);
  }
  for (int i = 0; i < 4; ++i) {
    Fill(other, size, rng.next());
    WriteAll(dir + "/distinct" + std::to_string(i) + ".bin", other);
  }
}

void Photos(const std::string& dir, bool quick, Rng& rng) {
  const int count = quick ? 120 : 1200;
  const int albums = quick ? 4 : 24;
  struct Photo {
    std::size_t size;
    std::uint64_t seed;
  };
  std::vector<Photo> originals;
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const std::string album = dir + "/album" + std::to_string(i % albums);
    MakeDirs(album);
    const std::string name = album + "/IMG_" + std::to_string(10000 + i) + ".jpg";
    const int kind = originals.empty() ? 9 : static_cast<int>(rng.below(10));
    if (kind == 0) {  // an exact copy of an earlier photo
      const Photo& p = originals[rng.below(originals.size())];
      Fill(bytes, p.size, p.seed);
    } else if (kind == 1) {  // a twin: same size, first or last 4 KiB differ
      const Photo& p = originals[rng.below(originals.size())];
      Fill(bytes, p.size, p.seed);
      const std::size_t at = rng.below(2) ? 0 : p.size - 4096;
      for (std::size_t k = 0; k < 4096; ++k) bytes[at + k] = static_cast<char>(rng.next());
    } else {
      const Photo p{500000 + rng.below(2300000), rng.next()};
      originals.push_back(p);
      Fill(bytes, p.size, p.seed);
    }
    WriteAll(name, bytes);
  }
}

void Source(const std::string& dir, bool quick, int files, Rng& rng) {
  const int count = files > 0 ? files : quick ? 22000 : 220000;
  static const char* const stems[] = {"main", "util", "index", "test", "config", "Makefile", "README",
                                      "module", "parser", "types", "init", "setup", "helpers", "api",
                                      "model", "view", "errors", "client", "server", "LICENSE"};
  static const char* const exts[] = {".c", ".h", ".py", ".js", ".ts", ".go", ".rs", ".md", ".txt", ""};
  struct Src {
    std::string path;
    std::size_t size;
    std::uint64_t seed;
  };
  std::vector<Src> made;
  std::string bytes, folder;
  int inFolder = 0;
  int folderNo = 0;
  for (int i = 0; i < count; ++i) {
    if (inFolder == 0) {  // a new folder of about 20 files, three levels deep
      folder = dir + "/p" + std::to_string(folderNo / 400) + "/m" + std::to_string(folderNo / 20 % 20) + "/d" +
               std::to_string(folderNo % 20);
      MakeDirs(folder);
      inFolder = 10 + static_cast<int>(rng.below(21));
      ++folderNo;
    }
    --inFolder;
    std::string name = std::string(stems[rng.below(20)]);
    if (rng.below(3) == 0) name += std::to_string(rng.below(50));
    name += exts[rng.below(10)];
    const std::string path = folder + "/" + name;
    if (access(path.c_str(), F_OK) == 0) continue;  // names repeat within a folder: keep the first
    const std::uint64_t kind = rng.below(100);
    if (kind < 15 && !made.empty()) {  // a copy of an earlier file
      const Src& s = made[rng.below(made.size())];
      Fill(bytes, s.size, s.seed);
      WriteAll(path, bytes);
    } else if (kind < 16 && !made.empty()) {  // a hard link to an earlier file
      const Src& s = made[rng.below(made.size())];
      if (link(s.path.c_str(), path.c_str()) != 0) Die("link " + path);
    } else if (kind < 17) {
      WriteAll(path, "");
    } else {
      // Sizes spread evenly over the magnitudes from 16 B to 64 KiB, so small
      // sizes are shared by many files.
      const std::size_t size = static_cast<std::size_t>(16.0 * std::pow(4096.0, rng.unit()));
      const Src s{path, size, rng.next()};
      Fill(bytes, s.size, s.seed);
      WriteAll(path, bytes);
      made.push_back(s);
    }
  }
}

void Small(const std::string& dir, bool quick, Rng& rng) {
  const int folders = quick ? 1000 : 10000;
  const int perFolder = 100;
  std::vector<std::string> earlier;
  earlier.reserve(static_cast<std::size_t>(folders) * perFolder / 10);
  std::string bytes;
  for (int f = 0; f < folders; ++f) {
    const std::string folder = dir + "/g" + std::to_string(f / 100) + "/h" + std::to_string(f % 100);
    MakeDirs(folder);
    for (int i = 0; i < perFolder; ++i) {
      if (!earlier.empty() && rng.below(10) == 0) {
        bytes = earlier[rng.below(earlier.size())];
      } else {
        Fill(bytes, rng.below(65), rng.next());
        if (earlier.size() < earlier.capacity() && rng.below(10) == 0) earlier.push_back(bytes);
      }
      WriteAll(folder + "/f" + std::to_string(i), bytes);
    }
  }
}

// Writes `count` files of `size` bytes, alike but for 16 bytes at `at`:
// `vary(i, region)` fills file i's region; every 20th file repeats the
// region of an earlier one.
template <class Vary>
void SameSize(const std::string& dir, int count, std::size_t size, std::size_t at, Rng& rng, Vary vary) {
  std::string base;
  Fill(base, size, rng.next());
  const int perFolder = 1000;
  for (int i = 0; i < count; ++i) {
    const std::string folder = dir + "/s" + std::to_string(i / perFolder);
    if (i % perFolder == 0) MakeDirs(folder);
    const int pattern = (i % 20 == 19) ? static_cast<int>(rng.below(static_cast<std::uint64_t>(i))) : i;
    vary(pattern, &base[at]);
    WriteAll(folder + "/r" + std::to_string(i) + ".dat", base);
  }
}

void Middle(const std::string& dir, bool quick, Rng& rng) {
  const std::size_t size = 8192;
  SameSize(dir, quick ? 10000 : 100000, size, size / 2 - 8, rng, [](int i, char* region) {
    Rng r{static_cast<std::uint64_t>(i) * 7919 + 1};
    for (int k = 0; k < 16; ++k) region[k] = static_cast<char>(r.next());
  });
}

void Collide(const std::string& dir, bool quick, Rng& rng) {
  SameSize(dir, quick ? 2000 : 20000, 16384, 2000, rng, [](int i, char* region) {
    // The i-th permutation of the values 0x40 to 0x4f (i < 16!), so every
    // file has the same byte sum.
    std::vector<char> left;
    for (int v = 0; v < 16; ++v) left.push_back(static_cast<char>(0x40 + v));
    std::uint64_t n = static_cast<std::uint64_t>(i);
    for (int k = 0; k < 16; ++k) {
      const std::uint64_t pick = n % left.size();
      n /= left.size();
      region[k] = left[pick];
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gentree big|photos|source|small|middle|collide DIR [--quick] [--seed N]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const std::string dir = argv[2];
  bool quick = false;
  std::uint64_t seed = 20261216;
  int files = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    }
  }
  Rng rng{seed};
  if (kind == "big") {
    Big(dir, quick, rng);
  } else if (kind == "photos") {
    Photos(dir, quick, rng);
  } else if (kind == "source") {
    Source(dir, quick, files, rng);
  } else if (kind == "small") {
    Small(dir, quick, rng);
  } else if (kind == "middle") {
    Middle(dir, quick, rng);
  } else if (kind == "collide") {
    Collide(dir, quick, rng);
  } else {
    std::fprintf(stderr, "gentree: unknown kind %s\n", kind.c_str());
    return 2;
  }
  return 0;
}
