/*
 * Runs the similar-pictures stage. Worker threads claim candidates through one atomic counter,
 * read each file whose first bytes say picture, then decode and hash it, or take the facts the
 * picture memory recalls, and collect results under one mutex. Once every worker has finished,
 * results are put back in candidate order, failures are reported by full name, and the pictures
 * are grouped by the level's rule. Content groups already in the result give members a class, so a
 * picture group made wholly of byte-identical copies is dropped and shared classes go into the
 * picture facts.
 */
#include "PictureGroups.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "PictureDecoder.h"
#include "PictureFormats.h"
#include "PictureHash.h"
#include "PictureIndex.h"
#include "PictureMemory.h"

namespace twinsift::detail {
namespace {

// Threads push these in any order; each candidate is claimed once, so sorting by Candidate gives
// one fixed order.
struct Found {
  std::uint32_t Candidate;  // its place among the search's candidates
  IndexedPicture Picture;
};

// Decodes and hashes the candidates on several threads. File system calls
// go one at a time when the file system can't take them from two threads.
class PictureReader {
 public:
  PictureReader(const PictureSearch& search, FileSystem& fs)
      : search_(search), fs_(fs), decoder_(SystemPictureDecoder()) {}

  void run(ProgressSink& progress) {
    // hardware_concurrency may return 0, so at least one worker always runs.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back([this] { work(); });
    // The searching thread keeps the progress up to date meanwhile.
    while (finished_.load() < threads) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (progress.wantsCounts()) {
        // Each worker takes one index past Count before stopping, so next_ can exceed Count; the
        // min keeps the shown count within range.
        progress.setCompared(std::min(next_.load(), search_.Count), search_.Count);
        progress.refresh();
      }
    }
    for (std::thread& t : workers) t.join();
    std::sort(found_.begin(), found_.end(),
              [](const Found& a, const Found& b) { return a.Candidate < b.Candidate; });
  }

  std::vector<Found> found_;
  std::vector<std::pair<std::uint32_t, std::string>> undecoded_, unreadable_;

 private:
  // Gives an empty lock when the file system takes concurrent reads, and otherwise one holding
  // fsMutex_; callers test owns_lock before unlocking.
  std::unique_lock<std::mutex> fsLock() {
    return fs_.concurrentReads() ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(fsMutex_);
  }

  void work() {
    std::vector<std::uint8_t> bytes;
    for (;;) {
      // A cancel is seen only between files, so a file already being read or decoded is finished
      // first.
      const std::size_t k = next_.fetch_add(1);
      if (k >= search_.Count || IsCancelled(search_.Cancel)) break;
      look(static_cast<std::uint32_t>(k), bytes);
    }
    finished_.fetch_add(1);
  }

  // Reads the whole file into `bytes` when its first bytes say picture;
  // false (and nothing said) when they don't.
  bool read(std::uint32_t k, const TFileEntry& entry, std::vector<std::uint8_t>& bytes) {
    auto lock = fsLock();
    const FileRef ref = entry.Ref();
    const int handle = fs_.openForReading(*ref.Dir, ref.Name, ref.Recorded);
    if (handle < 0) {
      const int error = errno;
      if (lock.owns_lock()) lock.unlock();
      // errno is saved at once, before any other call can overwrite it.
      unread(k, MeansChangedSinceTheScan(error) ? "changed since the search" : std::strerror(error));
      return false;
    }
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(entry.Size, kMaxPictureFileBytes)));
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size()) {
      // The first bytes alone first: most files of a tree are no pictures.
      const std::size_t want = got == 0 ? std::min(bytes.size(), kPictureMagicBytes + 2) : bytes.size() - got;
      const long n = fs_.readBlock(handle, bytes.data() + got, want);
      if (n < 0) failed = true;
      // A read of zero bytes ends the loop early, for example when the file is now shorter than
      // its recorded Size; got then stays below the buffer size.
      if (n <= 0) break;
      const bool first = got == 0;
      got += static_cast<std::size_t>(n);
      if (!first) continue;
      const bool picture = PictureFormatOf(bytes.data(), got) != PictureFormat::None;
      // A file that looks like a picture but exceeds kMaxPictureFileBytes is reported as
      // undecoded; a non-picture returns false without a report.
      if (!picture || entry.Size > kMaxPictureFileBytes) {
        fs_.closeFile(handle);
        if (lock.owns_lock()) lock.unlock();
        if (picture) undecoded(k, "file too large to decode");
        return false;
      }
    }
    // errno is saved before closeFile; it is used only when a read failed.
    const int error = errno;
    fs_.closeFile(handle);
    if (lock.owns_lock()) lock.unlock();
    if (failed) {
      unread(k, std::strerror(error));
      return false;
    }
    // This also covers a first read that returned nothing: got is 0, no format is found, and no
    // report is made.
    if (PictureFormatOf(bytes.data(), got) == PictureFormat::None) return false;
    bytes.resize(got);
    return true;
  }

  void look(std::uint32_t k, std::vector<std::uint8_t>& bytes) {
    TFileEntry entry;
    {
      // Entry is called under mutex_, so only one thread calls it at a time.
      std::lock_guard<std::mutex> lock(mutex_);
      entry = search_.Entry(k);
    }
    // A file shorter than the first-read size can't be recognised, so it is skipped without a
    // report.
    if (entry.Size < kPictureMagicBytes + 2) return;
    IndexedPicture facts;
    // A recalled entry skips both reading and decoding; newly decoded facts are learnt only after
    // a successful decode.
    if (search_.Memory && search_.Memory->recall(entry.Ref(), facts)) {
      keep(k, facts);
      return;
    }
    if (!read(k, entry, bytes)) return;
    const DecodeOutcome outcome = decoder_.decodeBytes(bytes.data(), bytes.size(), kHashDecodeSide, true);
    if (!outcome.Decoded) {
      undecoded(k, outcome.Reason);
      return;
    }
    const DecodedPicture& p = outcome.Picture;
    facts.Width = p.Width;
    facts.Height = p.Height;
    facts.Hash = HashPicture(p.Pixels.data(), p.ShrunkWidth, p.ShrunkHeight);
    facts.Crops = HashCrops(p.Pixels.data(), p.ShrunkWidth, p.ShrunkHeight);
    if (search_.Memory) search_.Memory->learn(entry.Ref(), facts);
    keep(k, facts);
  }

  void keep(std::uint32_t k, const IndexedPicture& facts) {
    std::lock_guard<std::mutex> lock(mutex_);
    found_.push_back({k, facts});
  }
  void undecoded(std::uint32_t k, std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    undecoded_.emplace_back(k, std::move(reason));
  }
  void unread(std::uint32_t k, std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_.emplace_back(k, std::move(reason));
  }

  const PictureSearch& search_;
  FileSystem& fs_;
  PictureDecoder& decoder_;
  std::mutex mutex_, fsMutex_;
  std::atomic<std::size_t> next_{0};
  std::atomic<unsigned> finished_{0};
};

}  // namespace

void AppendPictureGroups(SearchResult& result, const PictureSearch& search, FileSystem& fs, ProgressSink& progress) {
  progress.setStage(kStageComparingPictures);
  progress.setDetail("");
  progress.refresh();
  PictureReader reader(search, fs);
  reader.run(progress);
  // On cancel, nothing is appended to the result, not even the failures collected so far.
  if (IsCancelled(search.Cancel)) return;
  // Sorting by candidate place makes the reports follow the search's order, whatever the thread
  // timing.
  std::sort(reader.undecoded_.begin(), reader.undecoded_.end());
  for (auto& [k, reason] : reader.undecoded_) {
    result.UndecodedPictures.push_back({search.Entry(k).FullName(), std::move(reason)});
  }
  if (search.ReportUnreadable) {
    std::sort(reader.unreadable_.begin(), reader.unreadable_.end());
    for (auto& [k, reason] : reader.unreadable_) {
      result.UnreadableFiles.push_back({search.Entry(k).FullName(), std::move(reason)});
    }
  }

  // Byte-identical files, by the content group that holds them.
  std::unordered_map<FileKey, std::uint32_t, FileKeyHash> classOf;
  // The class is the group index plus 1, so 0 can mean no content group; emplace keeps the first
  // group if a file appears in two.
  for (std::size_t g = 0; g < result.Groups.size(); ++g) {
    if (result.Groups[g].Kind != GroupKind::Content) continue;
    for (const TFileEntry& m : result.Groups[g].Members) {
      classOf.emplace(KeyOf(m), static_cast<std::uint32_t>(g + 1));
    }
  }
  std::vector<IndexedPicture> pictures;
  std::vector<std::uint32_t> candidates;
  pictures.reserve(reader.found_.size());
  candidates.reserve(reader.found_.size());
  for (const Found& f : reader.found_) {
    pictures.push_back(f.Picture);
    candidates.push_back(f.Candidate);
  }
  // The facts are now copied into pictures, so the reader's copies are released.
  reader.found_ = {};
  // Each group holds indices into pictures; candidates maps each index back to the search's place.
  const std::vector<std::vector<std::uint32_t>> groups = GroupAlikePictures(pictures, RuleFor(search.Level));
  for (const std::vector<std::uint32_t>& members : groups) {
    DuplicateGroup group{GroupKind::SimilarPictures, {}};
    std::vector<std::uint32_t> classes;
    for (const std::uint32_t i : members) {
      group.Members.push_back(search.Entry(candidates[i]));
      const TFileEntry& m = group.Members.back();
      const auto it = classOf.find(KeyOf(m));
      classes.push_back(it == classOf.end() ? 0 : it->second);
    }
    // Copies that are all byte-identical are a content group already.
    if (classes[0] != 0 && std::all_of(classes.begin(), classes.end(), [&](std::uint32_t c) { return c == classes[0]; })) {
      // For example, classes {3,3,3} skip the group, while {3,3,0} and {0,0} keep it.
      continue;
    }
    for (std::size_t m = 0; m < members.size(); ++m) {
      const IndexedPicture& p = pictures[members[m]];
      // A class counts as shared only if it occurs twice in this group: with classes {3,3,0}, the
      // first two get 3; with {3,5,0}, every member gets 0.
      const bool shared = classes[m] != 0 && std::count(classes.begin(), classes.end(), classes[m]) > 1;
      result.Pictures.add(group.Members[m], PictureFacts{p.Width, p.Height, p.Hash, shared ? classes[m] : 0});
    }
    result.Groups.push_back(std::move(group));
  }
}

}  // namespace twinsift::detail
