#include "Disposal.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <map>
#include <set>
#include <utility>

#include "CheckedAct.h"
#include "DisposalPlan.h"
#include "FolderDisposal.h"
#include "FileSystem.h"
#include "Listings.h"
#include "PictureDisposal.h"
#include "PictureReview.h"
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
// ends its group. With `kinds`, each group's first line ends in what the
// group is ("  same name, contents differ"): a name group looks like a
// content group otherwise.
std::vector<std::string> TextOf(const ReviewLog& log, const DateTimeSeparators& separators, bool kinds) {
  std::vector<std::string> lines;
  lines.reserve(log.Lines.size());
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    const TFileEntry* record = log.Record(i);
    lines.push_back(record ? ReviewLogLine(*record, separators) : std::string());
    if (!record || !kinds) continue;
    if (const std::string pixels = PixelSizeText(log, i); !pixels.empty()) lines.back() += "  " + pixels;
    if (log.Lines[i].Member == 0) lines.back() += "  " + GroupHeading(log, log.Lines[i].Group);
  }
  return lines;
}

}  // namespace

bool AllDone(const DisposalReport& report) {
  return report.NotRemoved.empty() && report.KeeperChanged.empty() && report.KeptReadOnly.empty() &&
         report.NotReplaced.empty() && report.LeftOver.empty() && report.Folders.Kept.empty() &&
         report.Folders.Partly.empty();
}

std::string RemovedFolderTotals(const DisposalReport& report, bool recycle) {
  const DisposalReport::FolderTotals& f = report.Folders;
  std::string text = (recycle ? "moved " : "removed ") + std::to_string(f.Removed) + Plural(f.Removed, " folder", " folders");
  if (!f.Partly.empty()) text += " whole and " + std::to_string(f.Partly.size()) + " in part";
  text += " (" + std::to_string(f.Files) + Plural(f.Files, " file, ", " files, ") + std::to_string(f.Bytes) +
          Plural(f.Bytes, " byte", " bytes") + (recycle ? ") to the trash" : ") for good");
  return text;
}

std::vector<std::string> FoldersLeft(const DisposalReport& report) {
  const DisposalReport::FolderTotals& f = report.Folders;
  std::vector<std::string> lines;
  for (const auto& n : f.Planned) lines.push_back(n.Reason + ": " + n.FullName);
  for (const auto& n : f.Kept) lines.push_back("kept folder (" + n.Reason + "): " + n.FullName);
  for (const auto& n : f.Partly) lines.push_back("folder removed only in part (" + n.Reason + "): " + n.FullName);
  return lines;
}

std::vector<std::string> FilesLeft(const DisposalReport& report, bool protectedToo) {
  std::vector<std::string> lines;
  const auto add = [&lines](const std::string& verdict, const std::string& name) {
    lines.push_back(verdict + ": " + name);
  };
  if (protectedToo) {
    for (const std::string& name : report.KeptProtected) add("kept (protected)", name);
  }
  for (const std::string& name : report.KeptForOtherGroup) add("kept (another group keeps it)", name);
  for (const std::string& name : report.KeeperChanged) {
    add("kept (the file kept in its group changed since the search)", name);
  }
  for (const std::string& name : report.KeptReadOnly) add("kept (read-only)", name);
  for (std::size_t i = 0; i < report.NotRemoved.size(); ++i) {
    const std::string& why = i < report.NotRemovedReasons.size() ? report.NotRemovedReasons[i] : std::string();
    if (why == kReasonInUse || why == kReasonChanged) {
      add("kept (" + why + ")", report.NotRemoved[i]);
    } else {
      add("could not remove (" + (why.empty() ? std::string("unknown cause") : why) + ")", report.NotRemoved[i]);
    }
  }
  for (const std::string& name : report.LeftOver) add("could not remove the temporary name", name);
  for (const DisposalReport::NotDone& n : report.NotReplaced) {
    if (n.Reason == kReasonInUse || n.Reason == kReasonMetadataDiffers || n.Reason == kReasonChanged) {
      add("kept (" + n.Reason + ")", n.FullName);
    } else {
      add("not replaced (" + n.Reason + ")", n.FullName);
    }
  }
  return lines;
}

std::string RemovedTotals(const DisposalSummary& summary) {
  return summary.FolderTotals.empty() ? RemovedFileTotals(summary) : summary.FolderTotals;
}

std::string RemovedFileTotals(const DisposalSummary& summary) {
  const auto counted = [](std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
  };
  if (summary.Recycle) {
    return "moved " + counted(summary.Removed, " file", " files") + " (" +
           counted(summary.BytesRemoved, " byte", " bytes") + ") to the trash";
  }
  return "removed " + counted(summary.Removed, " file", " files") + " for good, freeing " +
         counted(summary.BytesFreed, " byte", " bytes");
}

DisposalSummary Summarize(const DisposalReport& report, bool recycle) {
  DisposalSummary summary;
  summary.Recycle = recycle;
  summary.Removed = report.Removed;
  summary.BytesRemoved = report.BytesRemoved;
  summary.BytesFreed = report.BytesFreed;
  summary.Left = FilesLeft(report, true);
  const DisposalReport::FolderTotals& f = report.Folders;
  if (f.Removed != 0 || f.Files != 0 || !f.Kept.empty() || !f.Partly.empty() || !f.Planned.empty()) {
    summary.FolderTotals = RemovedFolderTotals(report, recycle);
    for (std::string& line : FoldersLeft(report)) summary.Left.push_back(std::move(line));
  }
  return summary;
}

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
  return TextOf(log, separators, false);
}

namespace {

// Asks before a removal the user may not mean, each question once and No
// by default: whole groups highlighted, files left without a copy, similar
// pictures whose bytes differ from the one kept. True when every question
// asked was answered Yes.
bool Confirmed(const ReviewLog& log, const Highlights& highlighted, MessageBoxes& messages) {
  const auto yes = [&messages](const std::string& question) {
    return messages.show(question, kAllCopiesTitle, MessageButtons::YesNoDefaultNo) == MessageResult::Yes;
  };
  if (const std::size_t whole = GroupsWhollyHighlighted(log, highlighted); whole != 0 && !yes(AllCopiesQuestion(whole))) {
    return false;
  }
  if (const std::size_t without = FilesLeftWithoutCopy(log, highlighted); without != 0 && !yes(NoCopyQuestion(without))) {
    return false;
  }
  const std::size_t pictures = PicturesOnlySimilar(log, highlighted);
  return pictures == 0 || yes(PicturesQuestion(pictures));
}

// Removes the files on the lines `highlighted` (protected ones that the
// user `asked` for are reported kept), each once, each through the checked
// act with the copy it counts on.
void RemoveHighlighted(const ReviewLog& log, const Highlights& asked, const Highlights& highlighted, bool recycle,
                       MessageBoxes& messages, FileOps& files, Trash& trash, DisposalReport& report) {
  // Each file once, however many lines list it.
  enum class Fate : unsigned char { Untried, Done };
  std::vector<Fate> fate(log.FileCount, Fate::Untried);
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    if (!asked[i] || !log.Lines[i].IsFile()) continue;
    if (log.Lines[i].Protected && fate[log.Lines[i].File] == Fate::Untried) {
      fate[log.Lines[i].File] = Fate::Done;
      report.KeptProtected.push_back(log.Record(i)->FullName());
    }
  }
  // The copy each removal counts on: a file of the same content that is
  // not highlighted (the first listed), else the first member of its group
  // the user did not highlight (none when every line of the group is).
  std::vector<bool> going(log.FileCount, false);
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    if (highlighted[i]) going[log.Lines[i].File] = true;
  }
  std::map<std::size_t, const TFileEntry*> stayingInGroup, stayingOfClass;
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    const ReviewLine& line = log.Lines[i];
    if (!line.IsFile() || going[line.File]) continue;
    stayingInGroup.try_emplace(line.Group, log.Record(i));
    if (line.Class != ReviewLine::kNoClass) stayingOfClass.try_emplace(line.Class, log.Record(i));
  }
  // A copy is checked just before each removal that counts on it (by the
  // checked act): once it changed or is gone, no removal counts on it.
  std::set<const TFileEntry*> copiesLost;
  RunLedger ledger;
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    if (!highlighted[i]) continue;  // also every blank line
    const ReviewLine& line = log.Lines[i];
    if (fate[line.File] != Fate::Untried) continue;
    fate[line.File] = Fate::Done;
    const TFileEntry& member = *log.Record(i);
    const std::string full = member.FullName();
    ActRequest act;
    act.Kind = recycle ? ActKind::Trash : ActKind::Remove;
    act.KeepReadOnly = false;  // the user was asked
    const TFileEntry* copy = nullptr;
    if (const auto c = stayingOfClass.find(line.Class); line.Class != ReviewLine::kNoClass && c != stayingOfClass.end()) {
      copy = c->second;
    } else if (const auto g = stayingInGroup.find(line.Group); g != stayingInGroup.end()) {
      copy = g->second;
      // A similar picture counts on another picture, whose bytes differ.
      act.SameBytes = (*log.Groups)[line.Group].Kind != GroupKind::SimilarPictures;
    }
    if (copy != nullptr && copiesLost.count(copy)) {
      report.KeeperChanged.push_back(full);
      continue;
    }
    FileRef ref = ledger.Expected(member.Ref());
    const std::optional<FileStatus> seen = files.examine(ref);
    // A name that no longer holds the file shown is not questioned (nor its
    // mode changed): the checked act refuses it below.
    if (StillTheRecordedFile(seen, ref.Recorded) && seen->readOnly) {
      // The copy is checked before the question too, so that no mode is
      // changed for a removal that can't happen.
      if (copy != nullptr && !StillTheRecordedFile(files.examine(ledger.Expected(copy->Ref())),
                                                   ledger.Expected(copy->Identity()))) {
        copiesLost.insert(copy);
        report.KeeperChanged.push_back(full);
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
    std::optional<FileRef> copyRef;
    if (copy != nullptr) copyRef = copy->Ref();
    const ActOutcome done = ActOnFile(act, member.Ref(), copyRef ? &*copyRef : nullptr, files, trash, ledger);
    switch (done.What) {
      case ActOutcome::Status::Done:
        ++report.Removed;
        report.BytesRemoved += member.Size;
        if (!recycle) report.BytesFreed += done.BytesFreed;
        break;
      case ActOutcome::Status::CopyChanged:
        copiesLost.insert(copy);
        report.KeeperChanged.push_back(full);
        break;
      default:
        report.NotRemoved.push_back(full);
        report.NotRemovedReasons.push_back(done.Reason);
        break;
    }
  }
}

}  // namespace

DisposalReport ProcessDuplicateGroups(GroupList& groups, const SearchOptions& options, ReviewDialog* dialog,
                                      MessageBoxes& messages, FileOps& files, Trash& trash,
                                      const DateTimeSeparators& separators,
                                      const std::vector<std::string>& protectedFolders, SummaryView* summary,
                                      FolderResult* folders, const PictureFactsTable* pictures) {
  KeeperRules rules;
  rules.Protected = protectedFolders;
  rules.Pictures = pictures;
  if (!options.PromptLog) {
    // Plan first (every keeper is known before anything is removed), then
    // remove. Similar pictures are left whole: the window has no word for
    // acting on them but the review.
    DisposalRequest request;
    request.Keep = rules;
    request.Recycle = options.Recycle;
    DisposalReport report = CarryOutPlan(PlanDisposal(groups, request, files), files, trash);
    if (summary != nullptr && !AllDone(report)) summary->showSummary(Summarize(report, options.Recycle));
    return report;
  }

  DisposalReport report;
  KeeperChoice choice(files, rules);
  std::vector<KeptBecause> kept(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) choice.Choose(groups[g], &kept[g]);
  const ReviewLog log = MakeReviewLog(
      groups, [&choice](const TFileEntry& e) { return choice.IsProtected(e); }, std::move(kept), pictures);

  // Review: the log's lines; `log` tells the record behind each (its full
  // name, and what the search saw of it for the check before removal). The
  // groups outlive the review.
  if (!dialog) return report;
  for (const std::string& line : TextOf(log, separators, true)) dialog->addLine(line);
  dialog->describeLines(log);
  // Identical folders, planned as the command line plans them: each
  // group's kept folder first, and every other folder's fate.
  FolderPlan folderPlan;
  const bool offerFolders = folders != nullptr && !folders->Groups.empty();
  if (offerFolders) {
    DisposalRequest request;
    request.Keep = rules;
    request.Recycle = options.Recycle;
    folderPlan = PlanFolderDisposal(*folders, request, files, &trash);
    dialog->describeFolders(folderPlan);
  }

  // What the user highlighted, less the lines nothing removes (protected
  // files, whatever the dialog let through, and blank lines). A No to a
  // question shows the review again, highlights as they were.
  Highlights asked(log.Lines.size(), false);
  Highlights highlighted;
  for (;;) {
    if (!dialog->runModal()) return report;
    if (offerFolders && dialog->foldersShown()) {
      // The highlighted folders go where the plan lets them; every other
      // folder stays, unmentioned.
      FolderPlan chosen = folderPlan;
      for (std::size_t g = 0; g < chosen.Groups.size(); ++g) {
        for (std::size_t m = 0; m < chosen.Groups[g].Members.size(); ++m) {
          if (!dialog->isFolderHighlighted(g, m)) chosen.Groups[g].Members[m] = FolderFate::Keep;
        }
      }
      report = CarryOutPlan(DisposalPlan{}, files, trash, nullptr, &chosen);
      if (summary != nullptr && (!AllDone(report) || !report.Folders.Planned.empty())) {
        summary->showSummary(Summarize(report, options.Recycle));
      }
      return report;
    }
    const std::size_t count = std::min(dialog->lineCount(), log.Lines.size());
    std::fill(asked.begin(), asked.end(), false);
    for (std::size_t i = 0; i < count; ++i) asked[i] = dialog->isLineHighlighted(i);
    highlighted = Removable(log, asked);
    if (Confirmed(log, highlighted, messages)) break;
  }
  RemoveHighlighted(log, asked, highlighted, options.Recycle, messages, files, trash, report);
  if (summary != nullptr && !AllDone(report)) summary->showSummary(Summarize(report, options.Recycle));
  return report;
}

DisposalReport ProcessDuplicateGroups(GroupList& groups, const SearchOptions& options,
                                      const DisposalServices& services) {
  std::unique_ptr<ReviewDialog> dialog;
  if (options.PromptLog && services.MakeDialog) dialog = services.MakeDialog();
  return ProcessDuplicateGroups(groups, options, dialog.get(), services.Messages, services.Files,
                                services.TrashCan, services.Separators, services.Protected, services.Summary,
                                services.Folders, services.Pictures);
}

}  // namespace twinsift
