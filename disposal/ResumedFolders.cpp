#include "ResumedFolders.h"

#include <dirent.h>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Descriptor.h"
#include "Mounts.h"
#include "PathOps.h"

namespace twinsift {

struct ResumedFolders::Taken {
  std::unique_ptr<TrashedFolder> Entry;
  // The entry's folder for each directory of the search below the folder.
  std::map<const StoredDirectory*, TrashPlace> Places;
};

namespace {

// Deeper than any folder a run empties; a bound on the handles held.
constexpr int kMaxDepth = 512;

// The names in the directory `fd`, but "." and ".."; false when it can't
// be listed.
bool NamesIn(int fd, std::vector<std::string>& names) {
  names.clear();
  const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return true;
}

// The folder `name` of the directory `fd`, opened without following a
// link; -1 unless it is a directory on the mount `mount`.
int OpenFolderOnMount(int fd, const std::string& name, int mount) {
  Descriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.ok() || MountIdOf(child.get()) != mount) return -1;
  return child.release();
}

// Declares in `entry` (when given), below its folder `number`, every
// folder below the directory `fd`; false as soon as anything but a folder
// (or a folder on another mount) is found.
bool DeclareEmptied(int fd, int number, int mount, TrashedFolder* entry, int depth) {
  std::vector<std::string> names;
  if (depth > kMaxDepth || !NamesIn(fd, names)) return false;
  for (const std::string& name : names) {
    Descriptor child(OpenFolderOnMount(fd, name, mount));
    if (!child.ok()) return false;
    const int declared = entry ? entry->declareFolder(number, name, child.get()) : 0;
    if (declared < 0 || !DeclareEmptied(child.get(), declared, mount, entry, depth + 1)) return false;
  }
  return true;
}

// Takes away every folder below the directory `fd`, deepest first, each
// only while empty (the kernel's own check); false at the first that
// stays.
bool RemoveEmptied(int fd, int mount, int depth) {
  std::vector<std::string> names;
  if (depth > kMaxDepth || !NamesIn(fd, names)) return false;
  for (const std::string& name : names) {
    Descriptor child(OpenFolderOnMount(fd, name, mount));
    if (!child.ok() || !RemoveEmptied(child.get(), mount, depth + 1)) return false;
    child.reset();
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return false;
  }
  return true;
}

// Moves what is left of a taken-up folder, `folderFd` (O_PATH will do),
// into its entry: nothing but folders may be left. Their entry folders are
// made, they are taken away deepest first, each only while empty, then the
// folder itself (`removeSelf`), and the entry is whole.
bool FinishEmptied(TrashedFolder& entry, int folderFd, const std::function<bool()>& removeSelf) {
  Descriptor fd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int mount = MountIdOf(folderFd);
  std::string why;
  if (!fd.ok() || !DeclareEmptied(fd.get(), 0, mount, &entry, 0) || !entry.complete(why) ||
      !RemoveEmptied(fd.get(), mount, 0)) {
    return false;
  }
  fd.reset();
  if (!removeSelf()) return false;
  entry.markWhole();
  return true;
}

// `place` (absolute) when it is `top` or lies below it: the names from
// `top` down to it (none for `top` itself).
std::optional<std::vector<std::string>> NamesBelow(std::string top, const std::string& place) {
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  if (place == top) return std::vector<std::string>{};
  const std::string prefix = top == "/" ? top : top + "/";
  if (place.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::vector<std::string> names;
  std::size_t at = prefix.size();
  while (at <= place.size()) {
    const std::size_t slash = std::min(place.find('/', at), place.size());
    const std::string name = place.substr(at, slash - at);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
    at = slash + 1;
  }
  return names;
}

}  // namespace

// A folder whose unfinished entry holds all but its emptied folders, found
// below a search directory though none of its files was in a group: the
// run killed after the last file went and before the folders did.
struct ResumedFolders::Emptied {
  Descriptor Parent;  // the folder's parent, walked to from the search directory
  std::string Name;
  Descriptor Folder;  // O_PATH
  std::string Place;
};

ResumedFolders::ResumedFolders(const DisposalPlan& plan, const FolderPlan* folders, Trash& trash) : trash_(trash) {
  // Each trash is asked once per search directory whose files go there.
  std::set<const StoredDirectory*> tops;
  for (const PlannedGroup& g : plan.Groups) {
    for (std::size_t i = 1; i < g.Members.size() && i < g.Group->Members.size(); ++i) {
      if (g.Members[i].What == Fate::Trash) tops.insert(&g.Group->Members[i].Directory().Top());
    }
  }
  if (folders) {
    for (const FolderPlan::Group& g : folders->Groups) {
      for (std::size_t i = 0; i < g.Members.size(); ++i) {
        if (g.Members[i] == FolderFate::Trash) tops.insert(&g.Group->Members[i].Dir->Top());
      }
    }
  }
  for (const StoredDirectory* top : tops) {
    const SharedDirHandle handle = CheckedDirectory(*top);
    if (!handle) continue;
    for (std::string& place : trash.unfinishedFolders(handle->fd())) {
      // Which folder the place is now; what is done to it goes through
      // the search's own checked handles.
      DirIdentity id;
      if (DirectoryIdentityAt(place, id)) unfinished_.emplace(std::make_pair(id.device, id.inode), std::move(place));
    }
  }
  if (plan.Request.Recycle && plan.Request.Link == LinkKind::None) findEmptied(plan.Request.Keep.SearchDirectories);
}

void ResumedFolders::findEmptied(const std::vector<std::string>& searchDirectories) {
  for (const std::string& top : searchDirectories) {
    // Opened as the search opened it; below it nothing is followed.
    Descriptor topFd(OpenAnyLength(top, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!topFd.ok()) continue;
    const int mount = MountIdOf(topFd.get());
    for (std::string& place : trash_.unfinishedFolders(topFd.get())) {
      const std::optional<std::vector<std::string>> names = NamesBelow(top, place);
      if (!names) continue;
      auto found = std::make_unique<Emptied>();
      if (names->empty()) {
        found->Parent.reset(OpenAnyLength(ParentDirectory(place), O_PATH | O_DIRECTORY | O_CLOEXEC));
        found->Name = BaseName(place);
        found->Folder.reset(::fcntl(topFd.get(), F_DUPFD_CLOEXEC, 0));
      } else {
        found->Parent.reset(::fcntl(topFd.get(), F_DUPFD_CLOEXEC, 0));
        for (std::size_t i = 0; i < names->size() && found->Parent.ok(); ++i) {
          Descriptor next(::openat(found->Parent.get(), (*names)[i].c_str(),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!next.ok() || MountIdOf(next.get()) != mount) {
            found->Parent.reset();
            break;
          }
          if (i + 1 == names->size()) {
            found->Folder = std::move(next);
          } else {
            found->Parent = std::move(next);
          }
        }
        found->Name = names->back();
      }
      if (!found->Parent.ok() || !found->Folder.ok()) continue;
      found->Place = std::move(place);
      emptied_.push_back(std::move(found));
    }
  }
}

ResumedFolders::~ResumedFolders() = default;

const TrashPlace* ResumedFolders::placeFor(const StoredDirectory& dir) {
  if (unfinished_.empty()) return nullptr;
  if (const auto known = places_.find(&dir); known != places_.end()) return known->second;
  const TrashPlace*& place = places_[&dir];
  // The nearest folder at or above `dir` that an unfinished entry stands
  // for.
  const StoredDirectory* folder = &dir;
  auto it = unfinished_.end();
  for (; folder; folder = folder->Parent) {
    it = unfinished_.find({folder->Self.device, folder->Self.inode});
    if (it != unfinished_.end()) break;
  }
  if (!folder) return place;
  std::unique_ptr<Taken>& taken = taken_[folder];
  if (!taken) {
    taken = std::make_unique<Taken>();
    const SharedDirHandle handle = CheckedDirectory(*folder);
    std::string why;
    if (handle) taken->Entry = trash_.beginFolder(handle->fd(), NameOfFolder(*folder), it->second, why);
    if (taken->Entry) taken->Places[folder] = {taken->Entry.get(), 0};
  }
  if (!taken->Entry) return place;
  // The directories from the folder down to `dir`, each declared below
  // the one before with its own checked handle.
  std::vector<const StoredDirectory*> chain;
  for (const StoredDirectory* d = &dir; !taken->Places.count(d); d = d->Parent) chain.push_back(d);
  for (auto d = chain.rbegin(); d != chain.rend(); ++d) {
    const SharedDirHandle handle = CheckedDirectory(**d);
    const int number = handle ? taken->Entry->declareFolder(taken->Places.at((*d)->Parent).Folder,
                                                            std::string((*d)->NameInParent()), handle->fd())
                              : -1;
    if (number < 0) return place;
    taken->Places[*d] = {taken->Entry.get(), number};
  }
  place = &taken->Places.at(&dir);
  return place;
}

std::size_t ResumedFolders::finish(FileOps& files) {
  std::size_t whole = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> done;
  for (auto& [folder, taken] : taken_) {
    done.insert({folder->Self.device, folder->Self.inode});
    if (!taken->Entry) continue;
    const SharedDirHandle handle = CheckedDirectory(*folder);
    const StoredDirectory* self = folder;
    if (handle && FinishEmptied(*taken->Entry, handle->fd(), [&] { return files.removeEmptyFolder(*self).Removed; })) {
      ++whole;
    }
  }
  for (const std::unique_ptr<Emptied>& e : emptied_) {
    struct stat st;
    if (::fstat(e->Folder.get(), &st) != 0 || done.count({st.st_dev, st.st_ino})) continue;
    // An entry whose folder still holds files is left alone (another run
    // may be filling it now).
    Descriptor listed(::openat(e->Folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.ok() || !DeclareEmptied(listed.get(), 0, MountIdOf(listed.get()), nullptr, 0)) continue;
    listed.reset();
    std::string why;
    const std::unique_ptr<TrashedFolder> entry = trash_.beginFolder(e->Folder.get(), e->Name, e->Place, why);
    // The folder is taken away only while its name still leads to it.
    const auto removeSelf = [&] {
      struct stat now;
      return ::fstatat(e->Parent.get(), e->Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
             now.st_ino == st.st_ino && ::unlinkat(e->Parent.get(), e->Name.c_str(), AT_REMOVEDIR) == 0;
    };
    if (entry && FinishEmptied(*entry, e->Folder.get(), removeSelf)) ++whole;
  }
  return whole;
}

}  // namespace twinsift
