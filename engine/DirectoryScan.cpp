#include "DirectoryScan.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ScanList.h"

namespace twinsift {
namespace detail {
namespace {

struct DevIno {
  std::uint64_t dev, ino;
  bool operator==(const DevIno&) const = default;
};
struct DevInoHash {
  std::size_t operator()(const DevIno& k) const noexcept {
    return static_cast<std::size_t>(k.ino * 0x9E3779B97F4A7C15ULL ^ (k.dev + (k.dev << 17)));
  }
};

}  // namespace

void ScanList::push_back(const ScanRecord& r) {
  if (size_ == capacity_) grow();
  const char* name =
      r.Elsewhere ? store_.addNameElsewhere(r.Name, r.Directory, r.Device) : store_.addName(r.Name, r.Directory);
  records_[size_] = {r.Size, r.Inode, r.Mtime.sec, r.CtimeNs, r.Mtime.nsec, RecordStore::NumberOfName(name)};
  ++size_;
}

void ScanList::setDirectoryDevice(std::size_t directory, std::uint64_t device) {
  store_.setDirectoryDevice(directory, device);
}

TFileEntry ScanList::entry(std::size_t i, const RecordStore&, std::uint32_t checksum) const {
  const StoredRecord& r = (*this)[i];
  const std::int64_t sec = r.MtimeSec;
  if (sec != lastSec_) {
    lastDate_ = DateFromUnixTime(sec, utcOffset_);
    lastSec_ = sec;
  }
  TFileEntry e;
  e.NameData = nameData(i);
  e.Checksum = checksum;
  e.Date = lastDate_;
  e.Size = r.Size;
  e.Inode = r.Inode;
  e.MtimeSec = r.MtimeSec;
  e.MtimeNsec = r.MtimeNsec;
  e.CtimeNs = r.CtimeNs;
  e.Device = static_cast<std::uint32_t>(RecordStore::DirectoryOfName(e.NameData).Device);
  return e;
}

void ScanList::fullName(std::size_t i, const RecordStore&, std::string& out) const {
  const char* data = nameData(i);
  out.clear();
  RecordStore::DirectoryOfName(data).AppendPath(out);
  out.append(RecordStore::NameAt(data));
}

FileRef ScanList::ref(std::size_t i) const {
  const StoredRecord& r = (*this)[i];
  const char* name = nameData(i);
  const StoredDirectory& dir = RecordStore::DirectoryOfName(name);
  return {&dir, RecordStore::NameAt(name), {dir.Device, r.Inode, r.Size, r.Mtime(), r.CtimeNs}};
}

namespace {

std::string_view LastPart(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True for the directory names that trash folders have: ".Trash-<uid>",
// and "<uid>" inside ".Trash"; `parentName` is the name of the directory
// that holds `name`.
bool IsTrashFolderName(std::string_view parentName, std::string_view name) {
  auto isUid = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (name.size() > 7 && name.substr(0, 7) == ".Trash-" && isUid(name.substr(7))) return true;
  return isUid(name) && parentName == ".Trash";
}

// The same for the last name of `path`.
bool IsTrashFolderName(std::string_view path) {
  const std::string_view name = LastPart(path);
  if (path.size() <= name.size()) return IsTrashFolderName(std::string_view(), name);
  return IsTrashFolderName(LastPart(path.substr(0, path.size() - name.size() - 1)), name);
}

// True when the directory at `dir` (a path without trailing "/") lies in a
// trash folder: its own name or one of its leading directories' is a trash
// folder's, or it is the home trash or lies below it.
bool WithinTrashFolder(const std::string& dir, const std::string& homeTrash) {
  if (!homeTrash.empty() && dir.compare(0, homeTrash.size(), homeTrash) == 0 &&
      (dir.size() == homeTrash.size() || dir[homeTrash.size()] == '/')) {
    return true;
  }
  for (std::size_t end = dir.find('/', 1); ; end = dir.find('/', end + 1)) {
    if (IsTrashFolderName(std::string_view(dir).substr(0, end == std::string::npos ? dir.size() : end))) {
      return true;
    }
    if (end == std::string::npos) return false;
  }
}

}  // namespace

namespace {

// One directory's listing, taken on any thread and added to the records on
// the scanning thread, in the order the breadth-first walk asks for.
struct Listing {
  struct Entry {
    std::uint32_t nameOffset;
    std::uint16_t nameLength;
    bool directory;
    bool mountPoint;  // mounted over its name (another mount than its folder's)
    std::uint64_t mountId;
    std::uint64_t linkCount;
    FileIdentity identity;
  };
  const StoredDirectory* record = nullptr;
  bool root = false;
  ListResult result = ListResult::Failed;
  int error = 0;            // with Failed: errno, 0 when unknown
  bool passedOver = false;  // on a pseudo file system, or a trash folder
  FileIdentity self;
  std::string names;  // the entries' names, back to back
  std::vector<Entry> entries;
  std::string firstOther;  // the first link, FIFO, socket or device met
  bool anyOther = false;
  bool done = false;

  std::string_view name(const Entry& e) const { return {names.data() + e.nameOffset, e.nameLength}; }
};

void ListInto(FileSystem& fs, const MountFacts& mounts, Listing& l) {
  errno = 0;
  l.result = fs.listDirectory(
      *l.record,
      [&](const FileIdentity& id) {
        // Kernel attribute files and trash folders hold no files of the
        // user's to find or remove.
        if (mounts.PseudoDevices.count(id.device) || mounts.IsHomeTrashFolder(id.device, id.inode)) {
          l.passedOver = true;
          return false;
        }
        l.self = id;
        return true;
      },
      [&](const DirEntry& e) {
        if (e.kind != EntryKind::Directory && e.kind != EntryKind::RegularFile) {
          if (!l.anyOther) l.firstOther.assign(e.name);
          l.anyOther = true;
          return;
        }
        l.entries.push_back({static_cast<std::uint32_t>(l.names.size()), static_cast<std::uint16_t>(e.name.size()),
                             e.kind == EntryKind::Directory, e.mountPoint, e.mountId, e.linkCount, e.identity});
        l.names.append(e.name);
      });
  l.error = l.result == ListResult::Failed ? errno : 0;
}

// Lists directories ahead of the scanning thread on a few threads of its
// own, when the file system may be called from several at once: directory
// listings and the stat of every entry wait on the disk, and a cold disk
// answers several requests at once faster than one after another. At most
// kAhead listings are held, so memory stays bounded however wide the tree.
class ListingPool {
 public:
  static constexpr std::size_t kAhead = 128;
  // The most listings one thread takes at once.
  static constexpr std::size_t kRun = 8;

  // The most threads that list at once where every request waits on a
  // server: as many as the reading pool ever has.
  static constexpr unsigned kRemoteThreads = 8;

  // `remote`: the search directories lie on a file server (SeekCost::Remote),
  // whose requests each wait: more listings are kept in flight.
  ListingPool(FileSystem& fs, const MountFacts& mounts, bool remote) : fs_(fs), mounts_(mounts) {
    if (!fs.concurrentReads()) return;
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const unsigned threads = remote ? kRemoteThreads : std::min(cores, 4u);
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
  }
  ~ListingPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Queues the listing of `dir`; listings are handed back by take() in the
  // order they were queued. The helpers hear of queued listings at the next
  // wake(), so a batch of them costs one wake-up, not one per directory.
  void start(const StoredDirectory& record) {
    auto l = std::make_unique<Listing>();
    l->record = &record;
    l->root = record.Parent == nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(l));
    if (!threads_.empty()) ++waiting_;
  }
  // Sets the helpers to work on the listings queued since the last call.
  void wake() {
    if (threads_.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_ > 1) {
      wake_.notify_all();
    } else if (waiting_ == 1) {
      wake_.notify_one();
    }
  }
  // Listings started and not yet taken. Only the scanning thread changes
  // the queue's length.
  std::size_t started() const { return queue_.size(); }

  std::unique_ptr<Listing> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<Listing> l;
    if (threads_.empty()) {
      // No helpers: list it here.
      l = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      ListInto(fs_, mounts_, *l);
      return l;
    }
    done_.wait(lock, [&] { return queue_.front()->done; });
    l = std::move(queue_.front());
    queue_.pop_front();
    --next_;  // the front was handed out, or it would not be done
    return l;
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || waiting_ > 0; });
      if (stopping_) return;
      // A few listings in a row, handed back together: the scanning thread,
      // which mostly waits for the listings, then waits (and is woken) once
      // for each few instead of once for each. While few are waiting,
      // each thread takes one, so all of them keep the disk busy.
      const std::size_t take = std::clamp<std::size_t>(waiting_ / (2 * threads_.size()), 1, kRun);
      Listing* run[kRun];
      for (std::size_t k = 0; k < take; ++k) run[k] = queue_[next_ + k].get();
      next_ += take;
      waiting_ -= take;
      lock.unlock();
      for (std::size_t k = 0; k < take; ++k) ListInto(fs_, mounts_, *run[k]);
      lock.lock();
      for (std::size_t k = 0; k < take; ++k) run[k]->done = true;
      done_.notify_all();
    }
  }

  FileSystem& fs_;
  const MountFacts& mounts_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // Listings started and not yet taken, oldest first; queue_[next_] is the
  // first not yet handed to a thread, `waiting_` how many are not.
  std::deque<std::unique_ptr<Listing>> queue_;
  std::size_t next_ = 0, waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace

ScanOutcome ScanCompact(const std::vector<std::string>& workList, FileSystem& fs, const MountFacts& mounts,
                        ProgressSink& progress, RecordStore& store, ScanList& files, const ScanFilter& filter) {
  ScanOutcome outcome;
  std::unordered_set<DevIno, DevInoHash> seenDirs;
  // Only files that may be met twice are remembered, with their record's
  // place in `files`: those with more than one link, and those on another
  // device than their directory (a file mounted over a name).
  std::unordered_map<DevIno, std::size_t, DevInoHash> seenFiles;
  // With the folder facts: the recorded name of each such file, so that a
  // second name is known as the same content.
  std::unordered_map<DevIno, std::uint32_t, DevInoHash> firstNames;
  // Recorded names that a name inside a reference took over, by number:
  // the second names met before then are set to the new one at the end
  // (a record is taken over at most once: from then on it is inside).
  std::unordered_map<std::uint32_t, std::uint32_t> renamed;
  FolderFacts& folders = outcome.Folders;
  const bool gather = filter.gatherFolders;
  auto isReference = [&](const DirIdentity& id) {
    return std::find(filter.reference.begin(), filter.reference.end(), id) != filter.reference.end();
  };

  // The store's directory list doubles as the work list: entry i is the
  // work path followed by "/".
  const std::size_t firstDir = store.directoryCount();
  // Each search directory's lexically normalised absolute name, as given
  // and where it really lies, for the reference names; a directory below
  // it continues them with the names the walk took.
  struct RootNames {
    std::string given, real;
  };
  std::vector<RootNames> rootNames;
  auto needRootNames = [&] {
    if (!rootNames.empty()) return;
    for (const std::string& w : workList) {
      const std::string path = w.empty() ? "/" : w;
      rootNames.push_back({LexicallyAbsolute(path), LexicallyAbsolute(fs.realPlace(path))});
    }
  };
  if (!filter.referenceNames.empty()) needRootNames();
  // Directory `i`'s two names, from its search directory's.
  auto namesOf = [&](std::size_t i) {
    const StoredDirectory& d = store.storedDirectory(i);
    const RootNames& root = rootNames[d.RootIndex];
    std::string below;
    d.AppendBelowTop(below);
    return RootNames{root.given + "/" + below, root.real + "/" + below};
  };
  auto namedReference = [&](std::size_t i) {
    const RootNames names = namesOf(i);
    for (const NamedPlace& place : filter.referenceNames) {
      if (place.Holds(names.given) || place.Holds(names.real)) return true;
    }
    return false;
  };
  // Search directories on file systems whose inode numbers are not stable,
  // by name (as given and where they really lie). There one folder named
  // by two spellings that the file system takes as one ("photos" and
  // "Photos" on exFAT through FUSE) shows two identities, and its files
  // would be found twice, each as the other's copy: a directory with the
  // name of such a search directory counts as met twice, as it does by
  // identity elsewhere.
  std::vector<NamedPlace> unstableRoots;
  auto metByName = [&](std::size_t i) {
    if (unstableRoots.empty()) return false;
    const RootNames names = namesOf(i);
    for (const NamedPlace& place : unstableRoots) {
      if (place.Names(names.given) || place.Names(names.real)) return true;
    }
    return false;
  };

  for (std::size_t r = 0; r < workList.size(); ++r) store.addRoot(workList[r] + "/", static_cast<std::uint32_t>(r));

  bool remote = false;
  for (const std::string& w : workList) {
    DirIdentity id;
    remote = remote || (DirectoryIdentityAt(w.empty() ? "/" : w, id) && fs.seekCost(id.device) == SeekCost::Remote);
  }
  ListingPool pool(fs, mounts, remote);
  std::size_t nextToStart = firstDir;
  // The path of the directory in hand without its trailing "/" ("" for the
  // root), put together only when something is shown or kept by it, or a
  // pattern is matched against it: making it for every directory would
  // cost time growing with the square of the tree's depth.
  std::string dir;
  bool haveDir = false;
  for (std::size_t i = firstDir; i < store.directoryCount(); ++i) {
    if (filter.Cancelled()) {
      outcome.Cancelled = true;
      break;
    }
    // Keep the listings ahead going, up to the bound, in walk order; topped
    // up in batches once half of them are taken, so the helpers are woken
    // once a batch and the listing taken next is mostly done already.
    if (pool.started() <= ListingPool::kAhead / 2) {
      while (nextToStart < store.directoryCount() && pool.started() < ListingPool::kAhead) {
        pool.start(store.storedDirectory(nextToStart));
        ++nextToStart;
      }
      pool.wake();
    }
    std::unique_ptr<Listing> l = pool.take();
    const StoredDirectory& record = *l->record;
    haveDir = false;
    auto path = [&]() -> const std::string& {
      if (!haveDir) {
        dir.clear();
        record.AppendPath(dir);
        dir.pop_back();
        haveDir = true;
      }
      return dir;
    };
    auto shown = [&]() { return path().empty() ? std::string("/") : path(); };
    auto fullName = [&](std::string_view name) {
      std::string full = path().empty() ? std::string("/") : path() + "/";
      full.append(name);
      return full;
    };
    const bool isRoot = l->root;
    if (gather && folders.Gap.size() < store.directoryCount()) folders.Gap.resize(store.directoryCount());
    if (!filter.reference.empty() && outcome.Reference.size() < store.directoryCount()) {
      outcome.Reference.resize(store.directoryCount());
    }
    // Only a directory's first gap is kept, with what made it (`what()`).
    auto markGap = [&](FolderGap why, auto&& what) {
      if (gather && (folders.Gap.size() <= i || folders.Gap[i] == FolderGap::None)) folders.mark(i, why, what());
    };
    // A search directory inside a trash folder is passed over as a whole;
    // below the search directories each directory's own name is checked
    // as it is met.
    if (isRoot && (WithinTrashFolder(path(), mounts.HomeTrashPath) ||
                   WithinTrashFolder(fs.realPlace(shown()), mounts.HomeTrashPath))) {
      outcome.PassedOver.push_back(shown());
      markGap(FolderGap::PassedOver, shown);
      continue;
    }
    if (progress.wantsDetail()) {
      progress.setDetail(kDetailAdding + path());
      progress.refresh();
    }
    if (progress.wantsCounts()) {
      progress.setListed(store.directoryCount() - firstDir, files.size());
      progress.refresh();
    }
    if (l->passedOver && isRoot) outcome.PassedOver.push_back(shown());
    if (l->result == ListResult::Failed) {
      outcome.Unlistable.push_back(shown());
      outcome.UnlistableErrors.push_back(l->error);
    }
    // Each directory, by device and inode, is taken under the first path
    // the walk meets it by.
    if (l->passedOver) markGap(FolderGap::PassedOver, shown);
    if (l->result == ListResult::Failed) markGap(FolderGap::NotListed, shown);
    if (l->result == ListResult::Listed &&
        (!seenDirs.insert({l->self.device, l->self.inode}).second || metByName(i))) {
      markGap(FolderGap::MetTwice, shown);
      continue;
    }
    if (l->result != ListResult::Listed) continue;
    if (isRoot) {
      const SharedDirHandle handle = CheckedDirectory(store.storedDirectory(i));
      if (handle && InodesMayChange(handle->fd())) {
        needRootNames();
        const RootNames names = namesOf(i);
        for (const std::string& name : {names.given, names.real}) {
          unstableRoots.push_back(NamedPlace::Along(name, CaseFoldingAlong(name)));
        }
      }
    }
    const std::uint64_t dirDevice = l->self.device;
    files.setDirectoryDevice(i, dirDevice);
    if (isRoot) store.setDirectorySelf(i, {l->self.device, l->self.inode});
    bool reference = !filter.reference.empty() &&
                     (isReference({l->self.device, l->self.inode}) ||
                      (!isRoot && outcome.Reference[record.Parent->Number] != 0));
    if (isRoot && !reference && !filter.reference.empty()) {
      // A search directory inside a reference is inside it too: the folders
      // above it as the kernel walks up from the handle it was listed by.
      if (const SharedDirHandle handle = CheckedDirectory(record)) {
        for (const DirIdentity& up : AncestorIdentities(handle->fd())) reference = reference || isReference(up);
      }
    }
    if (!reference && !filter.referenceNames.empty()) reference = namedReference(i);
    if (reference) outcome.Reference[i] = 1;
    if (l->anyOther) markGap(FolderGap::SpecialFile, [&] { return fullName(l->firstOther); });
    // The patterns read the directory's path only when one of them holds a
    // "/"; the trash folder names look at this directory's own name.
    const std::string_view filterDir = filter.MatchesWholePaths() ? std::string_view(path()) : std::string_view();
    const std::string_view ownName =
        isRoot ? LastPart(std::string_view(record.Part).substr(0, record.Part.size() - 1)) : record.NameInParent();
    for (const Listing::Entry& e : l->entries) {
      const std::string_view name = l->name(e);
      if (e.directory) {
        if (!filter.Enters(filterDir, name, e.identity.device, dirDevice)) {
          markGap(filter.OneFileSystem() && e.identity.device != dirDevice ? FolderGap::OtherFileSystem
                                                                          : FolderGap::Excluded,
                  [&] { return fullName(name); });
          continue;
        }
        if (IsTrashFolderName(ownName, name)) {
          markGap(FolderGap::PassedOver, [&] { return fullName(name); });
          continue;
        }
        if (e.identity.device != dirDevice || e.mountPoint) {
          markGap(FolderGap::MountPoint, [&] { return fullName(name); });
        }
        // A folder of this file system mounted over a name (a bind mount)
        // shows files met by their own names elsewhere: entering it would
        // count each as a copy of itself. It is not entered.
        if (e.mountPoint && e.identity.device == dirDevice) continue;
        store.addSubdirectory(name, i, {e.identity.device, e.identity.inode}, e.mountId);
        continue;
      }
      if (!filter.Records(filterDir, name, e.identity.size, e.identity.device, dirDevice)) {
        if (gather) {
          const FolderGap why = filter.OutsideSizeBounds(e.identity.size) ? FolderGap::OutsideSizeBounds
                                : filter.OneFileSystem() && e.identity.device != dirDevice
                                    ? FolderGap::OtherFileSystem
                                    : FolderGap::Excluded;
          markGap(why, [&] { return fullName(name); });
        }
        continue;
      }
      if (e.identity.device != dirDevice || e.mountPoint) {
        markGap(FolderGap::MountPoint, [&] { return fullName(name); });
      }
      // A file of this file system mounted over a name (a bind mount) is
      // a second name of a file met elsewhere, never a copy of it: it is
      // not recorded, so it is neither compared nor removed.
      if (e.mountPoint && e.identity.device == dirDevice) continue;
      if (e.linkCount > 1 || e.identity.device != dirDevice) {
        const DevIno key{e.identity.device, e.identity.inode};
        const auto [seen, added] = seenFiles.try_emplace(key, files.size());
        if (!added) {
          // A hard-linked file is recorded once. Whether it counts as inside
          // a reference must not hang on which name the walk met first: a
          // name inside a reference takes the record over from one outside,
          // and the name it replaces becomes the second name.
          const char* alias = nullptr;
          if (reference && e.identity.device == dirDevice) {
            const std::size_t at = seen->second;
            const StoredDirectory& held = RecordStore::DirectoryOfName(files.nameData(at));
            if (held.Device == dirDevice && outcome.Reference[held.Number] == 0) {
              alias = files.nameData(at);
              const char* taken = store.addName(name, i);
              const std::uint32_t was = files[at].Name;
              files.rename(at, taken);
              if (gather) {
                const std::uint32_t now = RecordStore::NumberOfName(taken);
                renamed.emplace(was, now);
                firstNames[key] = now;
              }
            }
          }
          const auto first = gather ? firstNames.find(key) : firstNames.end();
          if (first != firstNames.end() && e.identity.device == dirDevice) {
            if (!alias) {
              alias = store.addName(name, i);
            }
            folders.Aliases.push_back({alias, first->second});
          } else if (!alias) {
            markGap(FolderGap::MetTwice, [&] { return fullName(name); });
          }
          continue;
        }
      }
      ScanRecord rec;
      rec.Size = e.identity.size;
      rec.Inode = e.identity.inode;
      rec.Mtime = e.identity.mtime;
      rec.CtimeNs = e.identity.ctimeNs;
      rec.Name = name;
      rec.Directory = static_cast<std::uint32_t>(i);
      rec.Elsewhere = e.identity.device != dirDevice;
      rec.Device = e.identity.device;
      files.push_back(rec);
      if (gather && e.linkCount > 1) {
        firstNames.emplace(DevIno{e.identity.device, e.identity.inode}, files[files.size() - 1].Name);
      }
    }
  }
  if (!renamed.empty()) {
    for (FolderFacts::Alias& a : folders.Aliases) {
      if (const auto now = renamed.find(a.First); now != renamed.end()) a.First = now->second;
    }
  }
  return outcome;
}

}  // namespace detail

std::vector<std::string> ScanDirectories(const std::vector<std::string>& workList, FileSystem& fs,
                                         ProgressSink& progress, RecordStore& store,
                                         std::vector<TFileEntry>& files) {
  detail::ScanList list(store);
  list.setUtcOffset(UtcOffsetAt(SystemClock().now()));
  std::vector<std::string> failed =
      detail::ScanCompact(workList, fs, fs.mountFacts(), progress, store, list).Unlistable;
  files.reserve(files.size() + list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    files.push_back(list.entry(i, store, 0));
    files.back().ScanOrder = static_cast<std::uint32_t>(files.size() - 1);
  }
  return failed;
}

}  // namespace twinsift
