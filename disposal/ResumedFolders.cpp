#include "ResumedFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Descriptor.h"
#include "Mounts.h"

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

// Declares in `entry`, below its folder `number`, every folder below the
// directory `fd`; false as soon as anything but a folder (or a folder on
// another mount) is found.
bool DeclareEmptied(int fd, int number, int mount, TrashedFolder& entry, int depth) {
  std::vector<std::string> names;
  if (depth > kMaxDepth || !NamesIn(fd, names)) return false;
  for (const std::string& name : names) {
    Descriptor child(OpenFolderOnMount(fd, name, mount));
    if (!child.ok()) return false;
    const int declared = entry.declareFolder(number, name, child.get());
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

}  // namespace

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
  for (auto& [folder, taken] : taken_) {
    if (!taken->Entry) continue;
    const SharedDirHandle handle = CheckedDirectory(*folder);
    if (!handle) continue;
    Descriptor fd(::openat(handle->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int mount = MountIdOf(handle->fd());
    std::string why;
    if (!fd.ok() || !DeclareEmptied(fd.get(), 0, mount, *taken->Entry, 0) || !taken->Entry->complete(why) ||
        !RemoveEmptied(fd.get(), mount, 0)) {
      continue;
    }
    fd.reset();
    if (!files.removeEmptyFolder(*folder).Removed) continue;
    taken->Entry->markWhole();
    ++whole;
  }
  return whole;
}

}  // namespace twinsift
