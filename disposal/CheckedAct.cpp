#include "CheckedAct.h"

#include <sys/stat.h>

#include "ContentStore.h"

namespace twinsift {

FileIdentity RunLedger::Expected(const FileIdentity& recorded) const {
  const auto it = ctime_.find({recorded.device, recorded.inode});
  if (it == ctime_.end()) return recorded;
  FileIdentity now = recorded;
  now.ctimeNs = it->second;
  return now;
}

void RunLedger::Note(const FileIdentity& recorded, std::optional<std::uint64_t> ctimeNs) {
  if (ctimeNs) ctime_[{recorded.device, recorded.inode}] = *ctimeNs;
}

namespace {

// What the search that recorded `f` took on memory (SearchTree::recalled).
RecalledContents* RecalledOf(const FileRef& f) { return f.Dir && f.Dir->Tree ? f.Dir->Tree->recalled() : nullptr; }

}  // namespace

ActOutcome ActOnFile(const ActRequest& request, const FileRef& recordedFile, const FileRef* recordedCopy,
                     FileOps& files, Trash& trash, RunLedger& ledger) {
  using Status = ActOutcome::Status;
  ActOutcome out;
  const FileRef file = ledger.Expected(recordedFile);
  std::optional<FileRef> copy;
  if (recordedCopy) copy = ledger.Expected(*recordedCopy);
  const bool linking = request.Kind == ActKind::HardLink || request.Kind == ActKind::Reflink;
  if (linking && !copy) {
    out.Reason = kReasonKeeperChanged;
    return out;
  }
  // The copy that stays: changed or gone since the search, it would leave
  // no copy of what was found alike.
  if (copy && !StillTheRecordedFile(files.examine(*copy), copy->Recorded)) {
    out.What = Status::CopyChanged;
    out.Reason = kReasonKeeperChanged;
    return out;
  }
  if (request.KeepReadOnly && (request.Kind == ActKind::Remove || request.Kind == ActKind::HardLink)) {
    const std::optional<FileStatus> seen = files.examine(file);
    if (StillTheRecordedFile(seen, file.Recorded) && seen->readOnly) {
      out.What = Status::ReadOnly;
      out.Reason = "read-only";
      return out;
    }
  }
  // Nothing goes on memory alone: where the search took either file's
  // place in the group from the store of what was read, their bytes are
  // compared first. Any change after this comparison moves the file's
  // status-change time, which the act's own check of its record catches.
  if (copy && request.SameBytes) {
    RecalledContents* fileMemory = RecalledOf(file);
    RecalledContents* copyMemory = RecalledOf(*copy);
    if ((fileMemory && fileMemory->has(file.Recorded)) || (copyMemory && copyMemory->has(copy->Recorded))) {
      const ByteComparison compared = files.compareBytes(file, *copy);
      if (compared.What == ByteComparison::Answer::Differ) {
        // One of the two entries no longer told the truth; both go.
        if (fileMemory) fileMemory->forget(file.Recorded);
        if (copyMemory) copyMemory->forget(copy->Recorded);
        out.Reason = kReasonChanged;
        return out;
      }
      if (compared.What == ByteComparison::Answer::Failed) {
        if (compared.Reason == kReasonKeeperChanged) out.What = Status::CopyChanged;
        out.Reason = compared.Reason;
        return out;
      }
    }
  }
  // The file's folder as late as can be before the act: a folder moved
  // out of the search, or mounted over, since its handle was opened would
  // still be reached through that handle.
  if (const std::string why = PlacementReason(PlaceOf(*file.Dir)); !why.empty()) {
    out.Reason = why;
    return out;
  }
  switch (request.Kind) {
    case ActKind::Remove: {
      const RemoveOutcome done = files.deleteFile(file);
      if (!done.Removed) {
        out.Reason = done.Reason;
        return out;
      }
      if (done.LinkCount <= 1) out.BytesFreed = file.Recorded.size;
      ledger.Note(file.Recorded, done.CtimeAfter);
      break;
    }
    case ActKind::Trash: {
      TrashOutcome done;
      if (request.Into && request.Into->Entry) {
        const SharedDirHandle dir = CheckedDirectory(*file.Dir);
        if (!dir) {
          out.Reason = MeansChangedSinceTheScan(errno) ? kReasonFolderChanged : "its folder could not be opened";
          return out;
        }
        done = request.Into->Entry->moveIn(dir->fd(), std::string(file.Name), request.Into->Folder,
                                           [&](const struct stat& st) { return SameRecordedFile(st, file.Recorded); });
      } else {
        done = trash.moveRecorded(file);
      }
      if (!done.Moved) {
        out.Reason = done.Reason;
        return out;
      }
      ledger.Note(file.Recorded, done.CtimeAfter);
      break;
    }
    case ActKind::HardLink:
    case ActKind::Reflink: {
      const LinkOutcome done = request.Kind == ActKind::HardLink ? files.replaceByHardLink(file, *copy)
                                                                 : files.shareExtents(file, *copy);
      out.BytesShared = done.BytesShared;
      out.LeftOver = done.LeftOver;
      ledger.Note(copy->Recorded, done.KeeperCtimeNs);
      if (!done.Replaced) {
        out.Reason = done.Reason;
        return out;
      }
      out.BytesFreed = done.BytesFreed;
      break;
    }
  }
  out.What = Status::Done;
  return out;
}

}  // namespace twinsift
