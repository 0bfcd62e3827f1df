// The one way a file of a search is removed, moved into the trash or
// replaced by a link. Every caller (file groups, folders, the review)
// goes through ActOnFile, so every act gets the same checks: the copy
// that lets the file go is checked just before, then that the file's
// folder still lies where the search found it (PlaceOf), then the file
// itself on the handle the act goes through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileOps.h"
#include "Trash.h"

namespace twinsift {

// The status-change times this run caused itself. Removing, trashing or
// linking one name of a file moves the status-change time of all its
// names, so a later check of another name (or of a kept copy with several
// names) would see a change that is the run's own. A record is expected
// with the time the run caused, read from the file right after its act;
// any other change still counts as a change.
class RunLedger {
 public:
  FileIdentity Expected(const FileIdentity& recorded) const;
  FileRef Expected(FileRef ref) const {
    ref.Recorded = Expected(ref.Recorded);
    return ref;
  }
  // The file recorded as `recorded` now has the status-change time
  // `ctimeNs` because of this run's act.
  void Note(const FileIdentity& recorded, std::optional<std::uint64_t> ctimeNs);

 private:
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> ctime_;
};

enum class ActKind { Remove, Trash, HardLink, Reflink };

// For a file that goes into the trash as part of a folder: the folder's
// entry in the trash and the file's folder below it (made already).
struct TrashPlace {
  TrashedFolder* Entry = nullptr;
  int Folder = 0;  // as TrashedFolder::declareFolder numbered it
};

struct ActOutcome {
  enum class Status {
    Done,
    CopyChanged,  // the copy that lets the file go changed or is gone
    ReadOnly,     // left: its owner may not write it (removal for good, hard links)
    Failed,       // left, with the reason
  };
  Status What = Status::Failed;
  std::string Reason;
  // Removal for good: the file's size when this was its only name.
  // Hard links: as LinkOutcome.
  std::uint64_t BytesFreed = 0;
  std::uint64_t BytesShared = 0;  // reflinks
  std::string LeftOver;           // hard links: a temporary name left behind
};

struct ActRequest {
  ActKind Kind = ActKind::Remove;
  // Removal for good and hard links leave a read-only file alone (the
  // review asks the user instead, and clears the bit first).
  bool KeepReadOnly = true;
  // Where a trashed file goes when it is part of a folder; else the trash
  // takes it as a file of its own.
  const TrashPlace* Into = nullptr;
  // False where the file and its copy hold other bytes by design (a
  // similar picture and the picture its group keeps): their bytes are not
  // compared, whatever the store remembered; the copy is still checked to
  // be the file recorded.
  bool SameBytes = true;
};

// Acts on `file` (as recorded) as `request` says. `copy`, when given, is
// the copy whose survival lets the file go (its group's kept file, or a
// folder file's counterpart in the kept folder, or the copy outside that
// a contained folder counted on): it must still be the file recorded just
// before the act, or nothing is done. For hard links and reflinks `copy`
// is the link's target and required. Records the status-change times the
// act causes in `ledger`, and checks every record against it.
// Where the search took the file's or the copy's place in its group from
// the store of what was read (its tree's SearchTree::recalled), the two
// files' bytes are compared before the act: a file that differs stays
// (Failed, kReasonChanged) and both files' entries are dropped from the
// store.
ActOutcome ActOnFile(const ActRequest& request, const FileRef& file, const FileRef* copy, FileOps& files,
                     Trash& trash, RunLedger& ledger);

}  // namespace twinsift
