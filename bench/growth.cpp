// Runs one search over a synthetic tree of FILES files held in memory, for
// bench/run.py --growth, which measures it (time, peak memory) at several
// sizes. Prints what was found and whether the content groups are exactly
// the files of equal contents.
//
//   twinsift-growth FILES [--names]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SearchRun.h"
#include "SyntheticFileSystem.h"

namespace {

class NoMessages : public twinsift::MessageBoxes {
 public:
  twinsift::MessageResult show(const std::string&, const std::string&, twinsift::MessageButtons) override {
    return twinsift::MessageResult::Ok;
  }
};

// One bit a file.
struct Bits {
  explicit Bits(std::uint64_t n) : words((n + 63) / 64) {}
  bool test(std::uint64_t i) const { return (words[i / 64] >> (i % 64)) & 1; }
  void set(std::uint64_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }
  std::vector<std::uint64_t> words;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: twinsift-growth FILES [--names]\n");
    return 2;
  }
  const std::uint64_t files = std::strtoull(argv[1], nullptr, 10);
  const bool names = argc > 2 && std::strcmp(argv[2], "--names") == 0;
  twinsift::bench::SyntheticFileSystem fs(files);
  twinsift::SearchOptions options;
  options.IdenticalFilename = names;
  options.ZeroLength = false;
  twinsift::NullProgressSink progress;
  NoMessages messages;
  const twinsift::SearchResult result = twinsift::RunSearch({std::string(fs.kRoot) + "/"}, options, fs, progress,
                                                            messages);

  // Expected: one group per non-empty contents held by two files or more.
  Bits shared(files), seen(files);
  std::uint64_t expectedGroups = 0, expectedMembers = 0;
  for (std::uint64_t id = 0; id < files; ++id) {
    const std::uint64_t origin = fs.originOf(id);
    if (origin != id && fs.sizeOf(id) != 0 && !shared.test(origin)) {
      shared.set(origin);
      ++expectedGroups;
    }
  }
  for (std::uint64_t id = 0; id < files; ++id) {
    if (shared.test(fs.originOf(id))) ++expectedMembers;
  }
  std::uint64_t contentGroups = 0, contentMembers = 0, nameGroups = 0;
  bool same = true;
  for (const twinsift::DuplicateGroup& g : result.Groups) {
    if (g.Kind == twinsift::GroupKind::Name) {
      ++nameGroups;
      continue;
    }
    ++contentGroups;
    contentMembers += g.Members.size();
    const std::int64_t first = fs.idOf(g.Members[0].FullName());
    const std::uint64_t origin = first < 0 ? 0 : fs.originOf(static_cast<std::uint64_t>(first));
    if (first < 0 || seen.test(origin)) same = false;
    if (first >= 0) seen.set(origin);
    for (const twinsift::TFileEntry& e : g.Members) {
      const std::int64_t id = fs.idOf(e.FullName());
      if (id < 0 || fs.originOf(static_cast<std::uint64_t>(id)) != origin) same = false;
    }
  }
  same = same && contentGroups == expectedGroups && contentMembers == expectedMembers;
  std::printf("%llu files, %llu content groups (%llu files), %llu name groups, same duplicates: %s\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(contentGroups),
              static_cast<unsigned long long>(contentMembers), static_cast<unsigned long long>(nameGroups),
              same ? "yes" : "no");
  return same ? 0 : 1;
}
