#include "FolderGroups.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace twinsift {

const char* FolderGapText(detail::FolderGap gap) {
  using detail::FolderGap;
  switch (gap) {
    case FolderGap::None: return "nothing left out";
    case FolderGap::Excluded: return "holds something left out by a pattern";
    case FolderGap::OutsideSizeBounds: return "holds a file outside the size bounds";
    case FolderGap::SpecialFile: return "holds a symbolic link or special file";
    case FolderGap::NotListed: return "holds a folder that could not be listed";
    case FolderGap::OtherFileSystem: return "holds something on another file system";
    case FolderGap::MountPoint: return "holds a mount point";
    case FolderGap::PassedOver: return "holds a trash folder or a system pseudo file system";
    case FolderGap::MetTwice: return "holds a folder or file met by another path";
    case FolderGap::Unreadable: return "holds a file that could not be read";
  }
  return "holds something not compared";
}

namespace detail {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kAliasBit = 0x80000000u;

// One entry of a folder as its class is made from: files by content class,
// subfolders by folder class.
struct Item {
  std::string_view name;
  std::uint32_t cls;
  bool folder;
  bool operator==(const Item&) const = default;
};

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

class Comparison {
 public:
  explicit Comparison(const FolderInput& in)
      : in_(in), store_(*in.Store), files_(*in.Files), classes_(*in.Classes), facts_(*in.Facts) {
    dirs_ = static_cast<std::uint32_t>(store_.directoryCount());
    gap_ = facts_.Gap;
    gap_.resize(dirs_, FolderGap::None);
  }

  FolderResult run() {
    links();
    names();
    overlayViews();
    totals();
    folderClasses();
    references();
    FolderResult result;
    if (in_.Mode == FolderSearch::Contained) {
      contained(result);
    } else {
      identical(result);
    }
    unenteredNotes(result);
    std::sort(result.Groups.begin(), result.Groups.end(), [](const FolderGroup& a, const FolderGroup& b) {
      return a.Members.front().Dir->Number < b.Members.front().Dir->Number;
    });
    // The file groups may let go of what the folders hold before the
    // folders' own records of their files are made.
    members_ = {};
    folderClass_ = {};
    if (in_.Chosen) in_.Chosen(result);
    for (FolderGroup& g : result.Groups) {
      for (ReportedFolder& f : g.Members) fill(f);
    }
    anchor(result);
    return result;
  }

 private:
  // Parents, depths and subfolder lists.
  void links() {
    parent_.assign(dirs_, kNone);
    depth_.assign(dirs_, 0);
    std::vector<std::uint32_t> count(dirs_ + 1, 0);
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      const StoredDirectory* up = store_.storedDirectory(d).Parent;
      if (up == nullptr) continue;
      parent_[d] = up->Number;
      depth_[d] = depth_[up->Number] + 1;
      ++count[up->Number + 1];
    }
    for (std::uint32_t d = 0; d < dirs_; ++d) count[d + 1] += count[d];
    subStart_ = count;
    subs_.resize(count[dirs_]);
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      if (parent_[d] != kNone) subs_[count[parent_[d]]++] = d;
    }
  }

  // Every compared name by directory: records and second names of linked
  // files.
  void names() {
    const std::size_t n = files_.size();
    const std::vector<FolderFacts::Alias>& aliases = facts_.Aliases;
    aliasPosition_.assign(aliases.size(), kNone);
    if (!aliases.empty()) {
      std::unordered_map<std::uint32_t, std::uint32_t> wanted;
      for (const FolderFacts::Alias& a : aliases) wanted.emplace(a.First, kNone);
      for (std::size_t p = 0; p < n; ++p) {
        const auto it = wanted.find(files_[p].Name);
        if (it != wanted.end()) it->second = static_cast<std::uint32_t>(p);
      }
      for (std::size_t a = 0; a < aliases.size(); ++a) aliasPosition_[a] = wanted[aliases[a].First];
    }
    std::vector<std::uint32_t> count(dirs_ + 1, 0);
    auto each = [&](auto&& f) {
      for (std::size_t p = 0; p < n; ++p) f(static_cast<std::uint32_t>(p));
      for (std::size_t a = 0; a < aliases.size(); ++a) {
        if (aliasPosition_[a] != kNone) f(static_cast<std::uint32_t>(a) | kAliasBit);
      }
    };
    each([&](std::uint32_t item) { ++count[dirOf(item) + 1]; });
    for (std::uint32_t d = 0; d < dirs_; ++d) count[d + 1] += count[d];
    nameStart_ = count;
    names_.resize(count[dirs_]);
    each([&](std::uint32_t item) { names_[count[dirOf(item)]++] = item; });
  }

  const char* nameData(std::uint32_t item) const {
    return item & kAliasBit ? facts_.Aliases[item & ~kAliasBit].NameData : files_.nameData(item);
  }
  std::uint32_t position(std::uint32_t item) const {
    return item & kAliasBit ? aliasPosition_[item & ~kAliasBit] : item;
  }
  std::uint32_t dirOf(std::uint32_t item) const { return RecordStore::DirectoryOfName(nameData(item)).Number; }
  std::uint32_t classOf(std::uint32_t item) const { return classes_[position(item)]; }

  // A folder or file met again through an overlay or its layer (see
  // CompareFolders): its folder gets a gap, and a file's name leaves the
  // lists, so that it is nobody's copy. Files go by place in the list, as
  // the file groups drop such a name (DropRepeatedFiles), so both let go
  // of the same name.
  void overlayViews() {
    const MountFacts* mounts = in_.Mounts;
    if (mounts == nullptr || mounts->OverlayLayers.empty()) return;
    // Only overlays the search went into matter, and their layers; a
    // system full of containers costs nothing to a search outside them.
    std::unordered_set<std::uint64_t> related;
    bool anyDevice = false;
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      const std::uint64_t device = store_.storedDirectory(d).Device;
      if (mounts->OverlayLayers.count(device) != 0) related.insert(device);
    }
    if (related.empty()) return;
    for (const auto& [overlay, layers] : mounts->OverlayLayers) {
      if (related.count(overlay) == 0) continue;
      for (const std::uint64_t d : layers) {
        anyDevice = anyDevice || d == MountFacts::kAnyDevice;
        related.insert(d);
      }
    }
    // By inode number, the devices it was met on so far.
    auto metBefore = [&](std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& seen, std::uint64_t device,
                         std::uint64_t inode) {
      if (!anyDevice && related.count(device) == 0) return false;
      std::vector<std::uint64_t>& on = seen[inode];
      for (const std::uint64_t d : on) {
        if (d != device && mounts->SameFile(d, inode, device, inode)) return true;
      }
      if (std::find(on.begin(), on.end(), device) == on.end()) on.push_back(device);
      return false;
    };
    auto metTwice = [&](std::uint32_t d, auto&& what) {
      if (gap_[d] != FolderGap::None) return;
      gap_[d] = FolderGap::MetTwice;
      ownGapName_.emplace(d, what());
    };
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> seenDirs, seenFiles;
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      const StoredDirectory& dir = store_.storedDirectory(d);
      if (dir.Self.known() && metBefore(seenDirs, dir.Self.device, dir.Self.inode)) {
        metTwice(d, [&] { return dir.PathToOpen(); });
      }
    }
    std::vector<std::uint8_t> view(files_.size() + facts_.Aliases.size(), 0);
    auto look = [&](std::uint32_t item, std::size_t at) {
      const StoredDirectory& dir = RecordStore::DirectoryOfName(nameData(item));
      if (!metBefore(seenFiles, dir.Device, files_[position(item)].Inode)) return;
      view[at] = 1;
      metTwice(dir.Number, [&] { return dir.Path() + std::string(RecordStore::NameAt(nameData(item))); });
    };
    for (std::uint32_t p = 0; p < files_.size(); ++p) {
      if (classes_[p] != kNoClass) look(p, p);
    }
    for (std::uint32_t a = 0; a < aliasPosition_.size(); ++a) {
      if (aliasPosition_[a] != kNone && classes_[aliasPosition_[a]] != kNoClass) look(a | kAliasBit, files_.size() + a);
    }
    auto isView = [&](std::uint32_t item) {
      return view[item & kAliasBit ? files_.size() + (item & ~kAliasBit) : item] != 0;
    };
    std::uint32_t kept = 0, from = nameStart_[0];
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      const std::uint32_t to = nameStart_[d + 1];
      nameStart_[d] = kept;
      for (std::uint32_t k = from; k < to; ++k) {
        if (!isView(names_[k])) names_[kept++] = names_[k];
      }
      from = to;
    }
    nameStart_[dirs_] = kept;
    names_.resize(kept);
  }

  // Gaps and file counts, bottom-up (a child's number is larger than its
  // parent's).
  void totals() {
    gapFrom_.assign(dirs_, kNone);
    fileCount_.assign(dirs_, 0);
    for (std::uint32_t d = dirs_; d-- > 0;) {
      if (gap_[d] != FolderGap::None) gapFrom_[d] = d;
      for (std::uint32_t k = nameStart_[d]; k < nameStart_[d + 1]; ++k) {
        ++fileCount_[d];
        if (classOf(names_[k]) == kNoClass) {
          gapFrom_[d] = d;
          if (gap_[d] == FolderGap::None) gap_[d] = FolderGap::Unreadable;
        }
      }
      if (parent_[d] == kNone) continue;
      const std::uint32_t up = parent_[d];
      fileCount_[up] += fileCount_[d];
      if (gapFrom_[up] == kNone && gapFrom_[d] != kNone) gapFrom_[up] = gapFrom_[d];
    }
  }

  void itemsOf(std::uint32_t d, std::vector<Item>& items) const {
    items.clear();
    for (std::uint32_t k = nameStart_[d]; k < nameStart_[d + 1]; ++k) {
      items.push_back({RecordStore::NameAt(nameData(names_[k])), classOf(names_[k]), false});
    }
    for (std::uint32_t k = subStart_[d]; k < subStart_[d + 1]; ++k) {
      items.push_back({store_.storedDirectory(subs_[k]).NameInParent(), folderClass_[subs_[k]], true});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  }

  // Each folder's class, bottom-up; folders of one class hold the same
  // names with the same contents and the same subfolders throughout.
  void folderClasses() {
    folderClass_.assign(dirs_, kNone);
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> interned;
    std::vector<Item> items, other;
    std::uint32_t next = 0;
    for (std::uint32_t d = dirs_; d-- > 0;) {
      itemsOf(d, items);
      std::uint64_t h = items.size();
      for (const Item& it : items) {
        for (const char c : it.name) h = Mix(h, static_cast<unsigned char>(c));
        h = Mix(h, (std::uint64_t{it.cls} << 1) | (it.folder ? 1 : 0));
      }
      std::vector<std::uint32_t>& same = interned[h];
      for (const std::uint32_t rep : same) {
        itemsOf(rep, other);
        if (other == items) {
          folderClass_[d] = folderClass_[rep];
          break;
        }
      }
      if (folderClass_[d] == kNone) {
        folderClass_[d] = next++;
        same.push_back(d);
      }
    }
    members_.assign(next, {});
    for (std::uint32_t d = 0; d < dirs_; ++d) members_[folderClass_[d]].push_back(d);
  }

  bool complete(std::uint32_t d) const { return gapFrom_[d] == kNone && fileCount_[d] > 0; }

  // Which folders lie in a reference directory, hold one, and which
  // contents have a copy in one.
  void references() {
    const std::vector<std::uint8_t>* ref = in_.Reference;
    referencing_ = ref != nullptr && !ref->empty();
    if (!referencing_) return;
    inReference_.assign(dirs_, 0);
    holdsReference_.assign(dirs_, 0);
    for (std::uint32_t d = 0; d < dirs_ && d < ref->size(); ++d) inReference_[d] = (*ref)[d];
    for (std::uint32_t d = dirs_; d-- > 0;) {
      if (inReference_[d]) holdsReference_[d] = 1;
      if (holdsReference_[d] && parent_[d] != kNone) holdsReference_[parent_[d]] = 1;
    }
    for (const std::uint32_t item : names_) {
      const std::uint32_t c = classOf(item);
      if (c == kNoClass || !inReference_[dirOf(item)]) continue;
      if (classInReference_.size() <= c) classInReference_.resize(std::size_t{c} + 1, 0);
      classInReference_[c] = 1;
    }
  }
  // A folder that may be reported: with references, only one outside them
  // that holds none of them.
  bool outsideReferences(std::uint32_t d) const { return !referencing_ || !holdsReference_[d]; }

  void identical(FolderResult& result) {
    // Identical: complete, with another complete folder of its class.
    std::vector<std::uint8_t> twin(dirs_, 0), looked(dirs_, 0);
    for (const std::vector<std::uint32_t>& m : members_) {
      std::size_t full = 0;
      bool inReference = false;
      for (const std::uint32_t d : m) {
        full += complete(d);
        inReference = inReference || (referencing_ && complete(d) && inReference_[d]);
      }
      for (const std::uint32_t d : m) {
        looked[d] = fileCount_[d] > 0 && m.size() >= 2 && outsideReferences(d) && (!referencing_ || inReference);
        twin[d] = complete(d) && full >= 2 && outsideReferences(d) && (!referencing_ || inReference);
      }
    }
    auto topMost = [&](std::uint32_t d) { return parent_[d] == kNone || !twin[parent_[d]]; };
    for (const std::vector<std::uint32_t>& m : members_) {
      FolderGroup group;
      for (const std::uint32_t d : m) {
        if (twin[d] && topMost(d)) group.Members.push_back(folder(d, false));
      }
      if (group.Members.empty()) continue;
      if (referencing_) {
        // The copy in the references is listed first as the one that stays.
        for (const std::uint32_t d : m) {
          if (complete(d) && inReference_[d]) {
            group.Members.insert(group.Members.begin(), folder(d, true));
            break;
          }
        }
      } else if (group.Members.size() == 1) {
        // Its copies all lie inside other reported folders: the first of
        // them is listed beside it, as the copy that stays.
        for (const std::uint32_t d : m) {
          if (twin[d] && d != group.Members.front().Dir->Number) {
            group.Members.push_back(folder(d, true));
            break;
          }
        }
      }
      result.Groups.push_back(std::move(group));
    }
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      const bool candidate = looked[d] && !twin[d];
      const bool parentSeen = parent_[d] != kNone && (looked[parent_[d]] || twin[parent_[d]]);
      if (candidate && !parentSeen) note(d, result);
    }
  }

  void contained(FolderResult& result) {
    std::vector<std::uint8_t> blocked(dirs_, 0);
    if (referencing_) {
      // With references a copy counts only inside them.
      for (const std::uint32_t item : names_) {
        const std::uint32_t c = classOf(item);
        if (c != kNoClass && (c >= classInReference_.size() || !classInReference_[c])) blocked[dirOf(item)] = 1;
      }
      for (std::uint32_t d = 0; d < dirs_; ++d) {
        if (holdsReference_[d]) blocked[d] = 1;
      }
    } else {
      // A class's members all lie at or below the lowest folder holding
      // them all; that folder and those above it hold every copy, so none
      // of them is contained elsewhere.
      constexpr std::uint32_t kSpan = kNone - 1;  // members under several search directories
      std::uint32_t classes = 0;
      for (const std::uint32_t c : classes_) {
        if (c != kNoClass) classes = std::max(classes, c + 1);
      }
      std::vector<std::uint32_t> lowest(classes, kNone);
      // A directory stamped with a class lies at or below that class's
      // lowest folder so far (which only ever moves up): a walk up from a
      // member that meets one ends there. Without it, copies of one content
      // on every level of a deep chain would each walk the whole chain, a
      // time growing with the square of the depth. A stamp overwritten by
      // another class only costs that shortcut.
      std::vector<std::uint32_t> stamp(dirs_, kNone);
      auto common = [&](std::uint32_t c, std::uint32_t a, std::uint32_t b) {
        while (a != b) {
          if (a == kNone || b == kNone) return kSpan;
          if (stamp[b] == c) return a;
          if (depth_[a] >= depth_[b]) {
            stamp[a] = c;
            a = parent_[a];
          } else {
            stamp[b] = c;
            b = parent_[b];
          }
        }
        stamp[a] = c;
        return a;
      };
      for (const std::uint32_t item : names_) {
        const std::uint32_t c = classOf(item);
        if (c == kNoClass) continue;
        const std::uint32_t d = dirOf(item);
        std::uint32_t& l = lowest[c];
        if (l == kNone) {
          l = d;
          stamp[d] = c;
        } else if (l != kSpan) {
          l = common(c, l, d);
        }
      }
      for (const std::uint32_t l : lowest) {
        if (l != kNone && l != kSpan) blocked[l] = 1;
      }
    }
    for (std::uint32_t d = dirs_; d-- > 0;) {
      if (blocked[d] && parent_[d] != kNone) blocked[parent_[d]] = 1;
    }
    std::vector<std::uint8_t> covered(dirs_, 0), looked(dirs_, 0);
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      covered[d] = !blocked[d] && complete(d);
      looked[d] = !blocked[d] && fileCount_[d] > 0 && !covered[d];
    }
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> top;  // by folder class
    std::vector<std::uint32_t> order;
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      const std::uint32_t up = parent_[d];
      if (covered[d] && (up == kNone || !covered[up])) {
        std::vector<std::uint32_t>& same = top[folderClass_[d]];
        if (same.empty()) order.push_back(folderClass_[d]);
        same.push_back(d);
      } else if (looked[d] && (up == kNone || !(covered[up] || looked[up]))) {
        note(d, result);
      }
    }
    for (const std::uint32_t c : order) {
      const std::vector<std::uint32_t>& same = top[c];
      // With references the copies that stay are theirs: folders alike
      // outside them may all go.
      if (same.size() >= 2 && !referencing_) {
        FolderGroup group;
        for (const std::uint32_t d : same) group.Members.push_back(folder(d, false));
        result.Groups.push_back(std::move(group));
      } else {
        for (const std::uint32_t d : same) {
          FolderGroup group{FolderGroupKind::Contained, {}};
          group.Members.push_back(folder(d, false));
          result.Groups.push_back(std::move(group));
        }
      }
    }
  }

  // A folder holding a bind mount or a trash folder, whose contents the
  // search did not enter, never looks like its copy (which shows them): it
  // is said why, once for each, unless a folder was noted for that reason.
  void unenteredNotes(FolderResult& result) const {
    for (std::uint32_t d = 0; d < dirs_; ++d) {
      if (gapFrom_[d] != d) continue;
      if (gap_[d] != FolderGap::MountPoint && gap_[d] != FolderGap::PassedOver) continue;
      const std::string path = store_.storedDirectory(d).Path();
      const auto what = facts_.GapName.find(d);
      const std::string cause = what != facts_.GapName.end() ? ": " + what->second : std::string();
      const bool said = std::any_of(result.Notes.begin(), result.Notes.end(), [&](const FolderNote& n) {
        return n.Folder == path || (!cause.empty() && n.Reason.ends_with(cause));
      });
      if (said) continue;
      // A trash folder met as a folder of its own is its parent's gap.
      std::uint32_t at = d;
      if (what != facts_.GapName.end() && what->second + "/" == path && parent_[d] != kNone) at = parent_[d];
      result.Notes.push_back({store_.storedDirectory(at).Path(), FolderGapText(gap_[d]) + cause});
    }
  }

  void note(std::uint32_t d, FolderResult& result) const {
    const std::uint32_t from = gapFrom_[d];
    if (from == kNone) return;
    const std::string* what = nullptr;
    if (const auto own = ownGapName_.find(from); own != ownGapName_.end()) {
      what = &own->second;
    } else if (const auto scanned = facts_.GapName.find(from); scanned != facts_.GapName.end()) {
      what = &scanned->second;
    }
    std::string reason = FolderGapText(gap_[from]);
    if (what != nullptr) {
      reason += ": " + *what;
    } else if (gap_[from] == FolderGap::Unreadable) {
      reason += " in " + store_.storedDirectory(from).Path();
    }
    result.Notes.push_back({store_.storedDirectory(d).Path(), std::move(reason)});
  }

  ReportedFolder folder(std::uint32_t d, bool partner) const {
    ReportedFolder f;
    f.Dir = &store_.storedDirectory(d);
    f.Partner = partner;
    return f;
  }

  FolderFile fileOf(std::uint32_t item) const {
    FolderFile file;
    file.NameData = nameData(item);
    const StoredRecord& r = files_[position(item)];
    file.Size = r.Size;
    file.Inode = r.Inode;
    file.MtimeSec = r.MtimeSec;
    file.CtimeNs = r.CtimeNs;
    file.NsecAndAnchor = r.MtimeNsec;
    file.Class = classOf(item);
    return file;
  }

  // The folder's tree and files as the search saw them.
  void fill(ReportedFolder& f) const {
    f.Directories.push_back(f.Dir);
    for (std::size_t i = 0; i < f.Directories.size(); ++i) {
      const std::uint32_t at = f.Directories[i]->Number;
      for (std::uint32_t k = subStart_[at]; k < subStart_[at + 1]; ++k) {
        f.Directories.push_back(&store_.storedDirectory(subs_[k]));
      }
      for (std::uint32_t k = nameStart_[at]; k < nameStart_[at + 1]; ++k) {
        const std::uint32_t item = names_[k];
        const FolderFile file = fileOf(item);
        const StoredRecord& r = files_[position(item)];
        f.Bytes += r.Size;
        if (f.FileCount == 0 || f.Newest < r.Mtime()) f.Newest = r.Mtime();
        ++f.FileCount;
        f.Files.push_back(file);
      }
    }
  }

  // Marks the files whose content has a copy outside every reported
  // folder: removing reported folders can never take such content's last
  // copy.
  void anchor(FolderResult& result) const {
    const std::vector<std::uint8_t> inside = MarkReported(store_, result);
    std::vector<std::uint8_t> outside;
    // The classes of reported folders' files, each to be given one name
    // outside them all.
    for (const FolderGroup& g : result.Groups) {
      for (const ReportedFolder& f : g.Members) {
        if (f.Partner) continue;
        for (const FolderFile& file : f.Files) result.OutsideCopies.emplace(file.Class, FolderFile{});
      }
    }
    for (const std::uint32_t item : names_) {
      const std::uint32_t c = classOf(item);
      if (c == kNoClass || inside[dirOf(item)]) continue;
      if (outside.size() <= c) outside.resize(std::size_t{c} + 1, 0);
      outside[c] = 1;
      const auto wanted = result.OutsideCopies.find(c);
      if (wanted != result.OutsideCopies.end() && wanted->second.NameData == nullptr) wanted->second = fileOf(item);
    }
    std::erase_if(result.OutsideCopies, [](const auto& entry) { return entry.second.NameData == nullptr; });
    for (FolderGroup& g : result.Groups) {
      for (ReportedFolder& f : g.Members) {
        for (FolderFile& file : f.Files) {
          if (file.Class < outside.size() && outside[file.Class]) file.NsecAndAnchor |= FolderFile::kAnchored;
        }
      }
    }
  }

  const FolderInput& in_;
  const RecordStore& store_;
  const ScanList& files_;
  const std::vector<std::uint32_t>& classes_;
  const FolderFacts& facts_;
  std::uint32_t dirs_ = 0;
  std::vector<FolderGap> gap_;
  // Gaps found here rather than by the scan, with what made them.
  std::unordered_map<std::uint32_t, std::string> ownGapName_;
  std::vector<std::uint32_t> parent_, depth_, subStart_, subs_;
  std::vector<std::uint32_t> nameStart_, names_, aliasPosition_;
  std::vector<std::uint32_t> gapFrom_;
  std::vector<std::uint64_t> fileCount_;
  std::vector<std::uint32_t> folderClass_;
  std::vector<std::vector<std::uint32_t>> members_;
  bool referencing_ = false;
  std::vector<std::uint8_t> inReference_, holdsReference_, classInReference_;
};

}  // namespace

FolderResult CompareFolders(const FolderInput& input) { return Comparison(input).run(); }

std::vector<std::uint8_t> MarkReported(const RecordStore& store, const FolderResult& result) {
  std::vector<std::uint8_t> inside(store.directoryCount(), 0);
  for (const FolderGroup& g : result.Groups) {
    for (const ReportedFolder& f : g.Members) {
      if (!f.Partner) inside[f.Dir->Number] = 1;
    }
  }
  for (std::size_t d = 0; d < inside.size(); ++d) {
    const StoredDirectory* up = store.storedDirectory(d).Parent;
    if (up != nullptr && inside[up->Number]) inside[d] = 1;
  }
  return inside;
}

}  // namespace detail
}  // namespace twinsift
