// Comparing places by name: whole, lexically normalised absolute paths,
// with letter case ignored where the file system ignores it.
//
// Names are the only way to tell some places apart: where a file system's
// inode numbers are not stable, one folder reached by two spellings or at
// two moments can show two identities. Which file systems those are is
// decided by the file system type (statfs), not by looking a name up
// twice: a second lookup soon after the first mostly meets the kernel's
// cached entry and shows the same number, so it would prove nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace twinsift {

// `path` made absolute from the current working directory and normalised
// lexically: no "." component, no ".." (each takes away the component
// written before it, whatever link that one is), no doubled or trailing
// "/" (the root stays "/"). The bytes of the names are kept as they are.
// A relative `path` stays relative when the working directory can't be
// had.
std::string LexicallyAbsolute(const std::string& path);

// True for a file system whose inode numbers may differ between two
// lookups of one file (FUSE, NFS, SMB/CIFS, 9p, Ceph, AFS, Coda), by the
// type of the file system that holds the open descriptor `fd`.
bool InodesMayChange(int fd);

// For each directory on the way to the directory `absolutePath` (a
// lexically normalised absolute path), starting with "/" and ending with
// the one holding its last component: true where names in it are looked
// up ignoring letter case. Decided by the file system type: vfat and exFAT
// ignore case; ext4 and f2fs where the directory has FS_CASEFOLD_FL; on a
// file system whose inode numbers may change, whose type tells nothing of
// its names (FUSE, network file systems), by looking up a name of the
// directory in the other letter case that its listing does not hold. A
// directory that can't be opened counts as one that keeps case.
std::vector<bool> CaseFoldingAlong(const std::string& absolutePath);

// True when the two names are equal with letter case folded as the file
// systems that ignore case fold it: ASCII letters and the common Latin,
// Greek and Cyrillic letters of valid UTF-8; other bytes, and bytes that
// are no valid UTF-8, must be equal.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

// A place that names are compared against: a lexically normalised absolute
// path, and for each of its components whether it is compared ignoring
// letter case (the directory holding it ignores case).
struct NamedPlace {
  std::string Path;
  std::vector<bool> FoldsCase;  // one per component of Path

  // `absolutePath` with the case folding of the directories along it.
  static NamedPlace Along(const std::string& absolutePath, std::vector<bool> foldingAlong);
  // True when `path` (a lexically normalised absolute path) is this place
  // or lies below it, by whole components: "/data/photos" holds
  // "/data/photos/x" but not "/data/photos2".
  bool Holds(std::string_view path) const;
  // True when `path` names this place itself (no component more).
  bool Names(std::string_view path) const;
};

}  // namespace twinsift
