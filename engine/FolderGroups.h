// Folders compared as wholes: identical folders (the same names, bytes and
// empty subfolders throughout their trees) and folders contained elsewhere
// (every file in the tree has a byte-identical copy outside it).
//
// The comparison costs one pass over the files after the content groups:
// every file has a content class (files of one class are byte-identical,
// proven by the content check), and each folder's class is made bottom-up
// from its entries' names and classes, interned exactly (equal hashes are
// confirmed entry by entry), so no two folders are called identical on a
// hash alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileEntry.h"
#include "FileSystem.h"
#include "Mounts.h"
#include "ScanList.h"
#include "SearchScope.h"

namespace twinsift {

// One file of a reported folder's tree as the search saw it: 48 bytes, as
// many files may lie in reported folders.
struct FolderFile {
  const char* NameData = nullptr;  // name and directory, in the search's store
  std::uint64_t Size = 0;
  std::uint64_t Inode = 0;
  std::int64_t MtimeSec = 0;
  std::uint64_t CtimeNs = 0;
  // The modification time's nanoseconds, and in the top bit whether a copy
  // of this content lies outside every reported folder.
  std::uint32_t NsecAndAnchor = 0;
  std::uint32_t Class = 0;  // equal classes: byte-identical contents

  static constexpr std::uint32_t kAnchored = 0x80000000u;
  bool Anchored() const { return (NsecAndAnchor & kAnchored) != 0; }
  std::string_view Name() const { return RecordStore::NameAt(NameData); }
  const StoredDirectory& Directory() const { return RecordStore::DirectoryOfName(NameData); }
  FileIdentity Identity() const {
    return {Directory().Device, Inode, Size, {MtimeSec, NsecAndAnchor & ~kAnchored}, CtimeNs};
  }
};
static_assert(sizeof(FolderFile) == 48);

struct ReportedFolder {
  const StoredDirectory* Dir = nullptr;
  std::uint64_t FileCount = 0;
  std::uint64_t Bytes = 0;
  FileTime Newest;  // the latest modification time of its files
  // Listed only as the copy that its group keeps: it lies inside another
  // reported folder, and is never removed by this group.
  bool Partner = false;
  // The whole tree as the search saw it, for the check before removal:
  // every directory (this one first, parents before children) and file.
  std::vector<const StoredDirectory*> Directories;
  std::vector<FolderFile> Files;

  std::string FullName() const { return Dir->Path(); }
};

enum class FolderGroupKind {
  Identical,  // two or more identical folders
  Contained,  // one folder whose files all have copies elsewhere
};

struct FolderGroup {
  FolderGroupKind Kind = FolderGroupKind::Identical;
  std::vector<ReportedFolder> Members;
};

// Why a folder that looked like a copy was not reported.
struct FolderNote {
  std::string Folder;  // its path, ending in "/"
  std::string Reason;  // e.g. "holds a symbolic link or special file: /a/b/link"
};

struct FolderResult {
  std::vector<FolderGroup> Groups;
  std::vector<FolderNote> Notes;
  // For each content class of an anchored file of a reported folder: one
  // name of that content outside every reported folder, the copy that a
  // removal counts on (checked again just before).
  std::unordered_map<std::uint32_t, FolderFile> OutsideCopies;
};

namespace detail {

// The folder comparison's input: every name the search compared, with its
// content class, and the scan's folder facts.
struct FolderInput {
  const RecordStore* Store = nullptr;
  const ScanList* Files = nullptr;
  // By position in Files: the content class; kNoClass for files that were
  // not compared (unreadable).
  const std::vector<std::uint32_t>* Classes = nullptr;
  const FolderFacts* Facts = nullptr;
  FolderSearch Mode = FolderSearch::Identical;
  // By directory number, 1 for a reference directory and those below it;
  // empty without references. With references only folders outside them
  // are reported: those identical to a folder inside them (listed with it,
  // as the copy that stays) and those whose every file has a copy inside
  // them.
  const std::vector<std::uint8_t>* Reference = nullptr;
  // The mounts the search walked: a name seen through an overlay and the
  // name in the layer it shows are one file (MountFacts::SameFile), never
  // a copy of each other. Null: no overlays.
  const MountFacts* Mounts = nullptr;
  // Called once the folders are chosen and before their files are
  // recorded in them (Members then hold only Dir and Partner).
  std::function<void(const FolderResult&)> Chosen;
};

inline constexpr std::uint32_t kNoClass = 0xFFFFFFFFu;

// Reports the top-most identical (and, with FolderSearch::Contained,
// contained) folders. A folder is never reported when anything in its tree
// was not compared, or when its tree holds no file at all. Of a file or
// folder met through an overlay and through its layer, the name met later
// (by place in Files; folders by number) counts as met twice: it gives its
// folder a gap and is no copy of anything, so an overlay and its own layer
// are never two copies, nor the one the other's outside copy.
FolderResult CompareFolders(const FolderInput& input);

// True when the directory `number` lies at or below a reported folder of
// `result` (partners aside); `inside` is filled once by MarkReported.
std::vector<std::uint8_t> MarkReported(const RecordStore& store, const FolderResult& result);

}  // namespace detail

// The words for a folder gap, as --verbose shows them.
const char* FolderGapText(detail::FolderGap gap);

}  // namespace twinsift
