#include "Disposal.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <map>
#include <set>
#include <utility>

#include "CheckedAct.h"
#include "DisposalPlan.h"
#include "FileSystem.h"
#include "Utf8.h"

namespace twinsift {
namespace {

constexpr std::size_t kShownNameWidth = 30;
constexpr std::size_t kShownHead = 15;
constexpr std::size_t kShownTail = 12;

// The length of the character that starts at s[i]: a well-formed UTF-8
// sequence, or a single byte.
std::size_t CharacterLength(const std::string& s, std::size_t i) {
  const std::size_t len = Utf8SequenceLength(s, i);
  return len == 0 ? 1 : len;
}

// Byte offsets where each character of `s` starts, plus s.size() at the end.
std::vector<std::size_t> CharacterStarts(const std::string& s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); i += CharacterLength(s, i)) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// The text of each line of `log`: a member's line, or the empty line that
// ends its group.
std::vector<std::string> TextOf(const ReviewLog& log, const DateTimeSeparators& separators) {
  std::vector<std::string> lines;
  lines.reserve(log.Lines.size());
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    const TFileEntry* record = log.Record(i);
    lines.push_back(record ? ReviewLogLine(*record, separators) : std::string());
  }
  return lines;
}

}  // namespace

std::string RealFolderOf(const TFileEntry& entry, const RealPlaceOf& realPlace) {
  const StoredDirectory& dir = entry.Directory();
  std::string place = dir.Top().Part;
  place.pop_back();  // the trailing "/"
  place = realPlace(place);
  if (place.empty() || place.back() != '/') place += '/';
  dir.AppendBelowTop(place);
  return place;
}

std::size_t SystemCopyOf(const DuplicateGroup& group, const std::string& systemDirectory,
                         const RealPlaceOf& realPlace) {
  const auto& members = group.Members;
  const std::string system = realPlace ? realPlace(systemDirectory) : systemDirectory;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string place = realPlace ? RealFolderOf(members[i], realPlace) : members[i].Path();
    if (place.compare(0, system.size(), system) == 0) return i;
  }
  return members.size();
}

std::size_t ChooseKeeper(DuplicateGroup& group, const std::string& systemDirectory,
                         const RealPlaceOf& realPlace) {
  auto& members = group.Members;
  if (members.empty()) return 0;
  std::size_t keeper = SystemCopyOf(group, systemDirectory, realPlace);
  if (keeper == members.size()) {
    keeper = 0;
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (members[i].Date > members[keeper].Date) keeper = i;
    }
  }
  if (keeper != 0) std::swap(members[0], members[keeper]);
  return keeper;
}

void ChooseKeepers(GroupList& groups, FileOps& files) {
  // Each directory is resolved once, however many copies it holds.
  std::unordered_map<std::string, std::string> resolved;
  const RealPlaceOf realPlace = [&](const std::string& dir) {
    auto [it, added] = resolved.try_emplace(dir);
    if (added) it->second = files.realPlace(dir);
    return it->second;
  };
  for (DuplicateGroup& group : groups) ChooseKeeper(group, files.systemDirectory(), realPlace);
}

bool RemoveFile(const FileRef& file, bool recycle, FileOps& files, Trash& trash, std::string* why) {
  RunLedger ledger;
  ActRequest request;
  request.Kind = recycle ? ActKind::Trash : ActKind::Remove;
  request.KeepReadOnly = false;
  const ActOutcome done = ActOnFile(request, file, nullptr, files, trash, ledger);
  if (done.What != ActOutcome::Status::Done && why) *why = done.Reason;
  return done.What == ActOutcome::Status::Done;
}

std::string ShownName(const std::string& fullName) {
  const std::vector<std::size_t> starts = CharacterStarts(fullName);
  const std::size_t count = starts.size() - 1;
  if (count <= kShownNameWidth) return fullName;
  return fullName.substr(0, starts[kShownHead]) + "..." + fullName.substr(starts[count - kShownTail]);
}

std::string ReviewLogLine(const TFileEntry& entry, const DateTimeSeparators& separators) {
  std::string line = ShownName(entry.FullName());
  const std::size_t chars = CharacterStarts(line).size() - 1;
  if (chars < kShownNameWidth) line.append(kShownNameWidth - chars, ' ');
  const CivilTime t = CivilFromDate(entry.Date);
  const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  char rest[96];
  std::snprintf(rest, sizeof rest, " %12llu %02d%c%02d%c%02d %02d%c%02d%c%02d %s",
                static_cast<unsigned long long>(entry.Size), t.month, separators.date, t.day, separators.date,
                ((t.year % 100) + 100) % 100, hour12, separators.time, t.minute, separators.time, t.second,
                t.hour < 12 ? "am" : "pm");
  line += rest;
  return line;
}

std::vector<std::string> ReviewLogLines(const GroupList& groups, const DateTimeSeparators& separators,
                                        std::vector<std::string>* fullNames) {
  const ReviewLog log = MakeReviewLog(groups, {}, {});
  if (fullNames) {
    fullNames->clear();
    for (std::size_t i = 0; i < log.Lines.size(); ++i) {
      const TFileEntry* record = log.Record(i);
      fullNames->push_back(record ? record->FullName() : std::string());
    }
  }
  return TextOf(log, separators);
}

DisposalReport ProcessDuplicateGroups(GroupList& groups, const SearchOptions& options, ReviewDialog* dialog,
                                      MessageBoxes& messages, FileOps& files, Trash& trash,
                                      const DateTimeSeparators& separators,
                                      const std::vector<std::string>& protectedFolders) {
  KeeperRules rules;
  rules.Protected = protectedFolders;
  if (!options.PromptLog) {
    // Plan first (every keeper is known before anything is removed), then
    // remove.
    DisposalRequest request;
    request.Keep = rules;
    request.Recycle = options.Recycle;
    return CarryOutPlan(PlanDisposal(groups, request, files), files, trash);
  }

  DisposalReport report;
  KeeperChoice choice(files, rules);
  std::vector<KeptBecause> kept(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) choice.Choose(groups[g], &kept[g]);
  const ReviewLog log =
      MakeReviewLog(groups, [&choice](const TFileEntry& e) { return choice.IsProtected(e); }, std::move(kept));

  // Review: the log's lines; `log` tells the record behind each (its full
  // name, and what the search saw of it for the check before removal). The
  // groups outlive the review.
  if (!dialog) return report;
  for (const std::string& line : TextOf(log, separators)) dialog->addLine(line);
  dialog->describeLines(log);
  if (!dialog->runModal()) return report;

  const std::size_t count = std::min(dialog->lineCount(), log.Lines.size());
  // What the user highlighted, less the lines nothing removes (protected
  // files, whatever the dialog let through, and blank lines).
  Highlights asked(log.Lines.size(), false);
  for (std::size_t i = 0; i < count; ++i) asked[i] = dialog->isLineHighlighted(i);
  const Highlights highlighted = Removable(log, asked);
  for (std::size_t i = 0; i < count; ++i) {
    if (asked[i] && log.Lines[i].Protected) report.KeptProtected.push_back(log.Record(i)->FullName());
  }
  if (const std::size_t whole = GroupsWhollyHighlighted(log, highlighted); whole != 0) {
    if (messages.show(AllCopiesQuestion(whole), kAllCopiesTitle, MessageButtons::YesNoDefaultNo) !=
        MessageResult::Yes) {
      return report;
    }
  }
  // The copy that stays in each group: its first member the user did not
  // highlight (none when every line of the group is highlighted).
  std::map<std::size_t, const TFileEntry*> staying;
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    if (log.Lines[i].IsFile() && !highlighted[i]) staying.try_emplace(log.Lines[i].Group, log.Record(i));
  }
  // The staying copy of each group is checked just before each removal
  // in it (by the checked act): once it changed or is gone, the group's
  // remaining lines stay.
  std::set<std::size_t> stayingGone;
  RunLedger ledger;
  ActRequest act;
  act.Kind = options.Recycle ? ActKind::Trash : ActKind::Remove;
  act.KeepReadOnly = false;  // the user was asked
  for (std::size_t i = 0; i < count; ++i) {
    if (!highlighted[i]) continue;  // also every blank line
    const std::size_t group = log.Lines[i].Group;
    const TFileEntry& member = *log.Record(i);
    const std::string full = member.FullName();
    const auto stay = staying.find(group);
    auto stayingLost = [&] {
      stayingGone.insert(group);
      messages.show(kUnableToDeleteText + full, kErrorTitle, MessageButtons::Ok);
      report.KeeperChanged.push_back(full);
    };
    if (stay != staying.end() && stayingGone.count(group)) {
      stayingLost();
      continue;
    }
    FileRef ref = ledger.Expected(member.Ref());
    const std::optional<FileStatus> seen = files.examine(ref);
    // A name that no longer holds the file shown is not questioned (nor its
    // mode changed): its removal fails below and is reported.
    if (StillTheRecordedFile(seen, ref.Recorded) && seen->readOnly) {
      // The staying copy is checked before the question too, so that no
      // mode is changed for a removal that can't happen.
      if (stay != staying.end() && !StillTheRecordedFile(files.examine(ledger.Expected(stay->second->Ref())),
                                                         ledger.Expected(stay->second->Identity()))) {
        stayingLost();
        continue;
      }
      const MessageResult answer = messages.show(
          std::string(kReadOnlyTextBefore) + full + kReadOnlyTextAfter, kWarningTitle, MessageButtons::YesNo);
      if (answer != MessageResult::Yes) continue;
      // The change of mode moves the file's status-change time: the
      // removal expects the file as it is after that change.
      if (const std::optional<FileIdentity> now = files.clearReadOnly(ref, seen->mode)) {
        ledger.Note(member.Identity(), now->ctimeNs);
      }
    }
    std::optional<FileRef> copy;
    if (stay != staying.end()) copy = stay->second->Ref();
    const ActOutcome done = ActOnFile(act, member.Ref(), copy ? &*copy : nullptr, files, trash, ledger);
    switch (done.What) {
      case ActOutcome::Status::Done:
        ++report.Removed;
        report.BytesRemoved += member.Size;
        if (!options.Recycle) report.BytesFreed += done.BytesFreed;
        break;
      case ActOutcome::Status::CopyChanged:
        stayingLost();
        break;
      default:
        report.NotRemoved.push_back(full);
        report.NotRemovedReasons.push_back(done.Reason);
        messages.show(kUnableToDeleteText + full, kErrorTitle, MessageButtons::Ok);
        break;
    }
  }
  return report;
}

DisposalReport ProcessDuplicateGroups(GroupList& groups, const SearchOptions& options,
                                      const DisposalServices& services) {
  std::unique_ptr<ReviewDialog> dialog;
  if (options.PromptLog && services.MakeDialog) dialog = services.MakeDialog();
  return ProcessDuplicateGroups(groups, options, dialog.get(), services.Messages, services.Files,
                                services.TrashCan, services.Separators, services.Protected);
}

}  // namespace twinsift
