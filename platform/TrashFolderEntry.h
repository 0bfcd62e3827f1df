// What a folder's entry in the trash carries of the folder it stands for,
// and how an entry that a run left unfinished is found again.
//
// A folder goes into the trash file by file into folders made anew there
// (see TrashedFolder), so a restore gives back the folder as it was only
// when each folder made carries its original's owner, group, mode,
// access and default ACLs, user attributes and times. An entry that a run
// began but did not finish (an interrupt, a kill) records so in its
// information file, so that a later run goes on filling that same entry
// instead of scattering the rest over entries of their own.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace twinsift {

// A folder's own metadata as read from its handle.
struct FolderLook {
  uid_t Owner = 0;
  gid_t Group = 0;
  mode_t Mode = 0700;  // permission bits with set-user, set-group and sticky
  struct timespec Accessed {};
  struct timespec Modified {};
  // The extended attributes that travel with the folder, by name: every
  // user.* and the access and default ACLs. Others (security labels,
  // trusted.*) are the system's to give.
  std::vector<std::pair<std::string, std::string>> Attributes;
};

// Reads the folder `fd` (O_PATH will do). False when it can't be examined;
// attributes that can't be read are left out.
bool ReadFolderLook(int fd, FolderLook& look);

// Gives the folder `fd` (made by this program in its own trash, open for
// reading) the owner, group and extended attributes of `look`, and then
// its mode. ACLs a parent's default ACL passed on that the original has
// not are taken away. What the system refuses (handing a folder to another
// user, for anyone but root) stays as made.
// The mode is the final one at once unless with it this program could no
// longer put files into the folder; then the owner's bits are opened too
// and the answer is true: GiveFinalMode, once nothing more goes in.
bool GiveFolderLook(int fd, const FolderLook& look);
void GiveFinalMode(int fd, const FolderLook& look);
// The access and modification times, set last: every entry moved into the
// folder, or made in it, changes them.
void GiveFolderTimes(int fd, const FolderLook& look);
// A folder made in an entry keeps its original's times in an attribute
// of its own until the entry is let go (StashTimes, DropStashedTimes): a
// run killed between a move into the folder and giving its times back
// leaves them there for the next.
void StashTimes(int fd, const FolderLook& look);
void DropStashedTimes(int fd);
// For a folder an earlier run made and left: the times it stashed; else
// (the earlier run was let go and gave the folder `fd` its times, while
// its moves out of the original moved the original's) the earlier of the
// folder's and `look`'s, kept in `look`.
void RecallTimes(int fd, FolderLook& look);

// The line an information file ends with while its folder's entry is
// still being filled; other programs read only the keys they know.
extern const char* const kUnfinishedLine;

// Takes the unfinished line off the information file `infoName` in
// `infoDir` (one truncation, so the file is whole at every moment). False
// when the file is not this user's own or does not end with the line.
bool MarkEntryWhole(int infoDir, const std::string& infoName);

// An unfinished entry found in a trash: its name in files/ and the place
// its information file records (Path=, unescaped).
struct UnfinishedEntry {
  std::string Entry;
  std::string Path;
};

// The unfinished folder entries of the trash whose info folder is
// `infoDir`: information files that are regular files of the effective
// user's own and end with kUnfinishedLine. With `namePrefix`, only entries
// whose names begin with it are read.
std::vector<UnfinishedEntry> UnfinishedEntries(int infoDir, const std::string& namePrefix = {});

// Opens the unfinished entry, begun for a folder called `name`, whose
// information file records `original`: its name (`entry`) and its top
// folder, a real directory in `filesDir` on that folder's device (`root`,
// open for reading). False when there is none.
bool OpenUnfinishedEntry(int filesDir, int infoDir, const std::string& name, const std::string& original,
                         std::string& entry, int& root);

}  // namespace twinsift
