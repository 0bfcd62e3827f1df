/*
 * Turns a group list into review lines and computes highlight states over them. MakeReviewLog
 * numbers each distinct file by full name and gives it a content class, so lines in different
 * groups can be seen as the same file or as byte-identical files. Every rule builds a bool per
 * line and sends it through KeepACopy, which uses those file numbers and classes to drop
 * highlights that would leave a file with no unhighlighted copy. The counting functions then read
 * a state to word the questions asked before removal. The log must be built first and stay
 * unchanged while rules and counts read it.
 */
#include "ReviewRules.h"

#include <algorithm>

#include <string_view>
#include <unordered_map>
#include <utility>

namespace twinsift {
namespace {

// The lines of each group, in order.
std::vector<std::vector<std::size_t>> LinesByGroup(const ReviewLog& log) {
  // Blank lines and any group index past the list are skipped, so each inner vector holds only
  // member lines, in log order.
  std::vector<std::vector<std::size_t>> groups(log.Groups ? log.Groups->size() : 0);
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    if (log.Lines[i].IsFile() && log.Lines[i].Group < groups.size()) groups[log.Lines[i].Group].push_back(i);
  }
  return groups;
}

Highlights Sized(const ReviewLog& log, Highlights h) {
  // Pads or trims `current` to one entry per line, so a rule can index it by any line, and drops
  // protected and blank lines.
  h.resize(log.Lines.size(), false);
  return Removable(log, h);
}

// Every removable line of each group highlighted but the one `pick` chooses
// among the group's lines.
Highlights KeepOnePerGroup(const ReviewLog& log, const std::function<std::size_t(const std::vector<std::size_t>&)>& pick) {
  // `pick` gets a group's line indexes, never empty; every other line of the group is highlighted,
  // and Removable then clears protected ones.
  Highlights h(log.Lines.size(), false);
  for (const std::vector<std::size_t>& lines : LinesByGroup(log)) {
    if (lines.empty()) continue;
    const std::size_t kept = pick(lines);
    for (std::size_t line : lines) h[line] = line != kept;
  }
  return Removable(log, h);
}

// The line among `lines` whose record's Date is the most `later` (true: the
// latest), the earliest listed of equals.
std::size_t ByDate(const ReviewLog& log, const std::vector<std::size_t>& lines, bool later) {
  // The comparison is strict, so ties keep the earlier line: dates 5, 7, 7 with `later` pick the
  // first 7.
  std::size_t best = lines.front();
  for (std::size_t line : lines) {
    const double d = log.Record(line)->Date, b = log.Record(best)->Date;
    if (later ? d > b : d < b) best = line;
  }
  return best;
}

// Per class, the distinct files of it that stay: not `going`.
std::vector<std::size_t> StayingPerClass(const ReviewLog& log, const std::vector<bool>& going) {
  // Sized to at least one past the last group, the empty-file class, even for a log whose
  // ClassCount is smaller; each file counts once however many lines show it.
  std::vector<std::size_t> count(std::max<std::size_t>(log.ClassCount, log.Groups ? log.Groups->size() + 1 : 1), 0);
  std::vector<bool> seen(log.FileCount, false);
  for (const ReviewLine& line : log.Lines) {
    if (!line.IsFile() || seen[line.File]) continue;
    seen[line.File] = true;
    if (line.Class != ReviewLine::kNoClass && !going[line.File]) ++count[line.Class];
  }
  return count;
}

// The files that lines highlighted in `h` remove.
std::vector<bool> Going(const ReviewLog& log, const Highlights& h) {
  // Indexed by file number, so a file on two lines goes if either line is highlighted.
  std::vector<bool> going(log.FileCount, false);
  for (std::size_t i = 0; i < log.Lines.size() && i < h.size(); ++i) {
    if (h[i] && log.Lines[i].IsFile()) going[log.Lines[i].File] = true;
  }
  return going;
}

// Which pass of KeepACopy weighs a group's highlights: content and
// empty-file groups first, then name groups, then similar pictures (which
// may count on a member of their group that stays).
int PassOf(GroupKind kind) {
  // Content and empty-file groups fall to pass 0.
  return kind == GroupKind::Name ? 1 : kind == GroupKind::SimilarPictures ? 2 : 0;
}

// True when a line of `group` other than those highlighted in `h` holds a
// file that is not `going`.
bool GroupKeepsAFile(const ReviewLog& log, const std::vector<std::size_t>& group, const Highlights& h,
                     const std::vector<bool>& going) {
  // Lines already unhighlighted in `h` by earlier steps count too.
  for (std::size_t i : group) {
    if (!h[i] && !going[log.Lines[i].File]) return true;
  }
  return false;
}

// `after` (a rule's result from `before`), less each highlight it added
// that would leave its file with no byte-identical copy unhighlighted (or,
// in a similar-pictures group, no member of its group). Groups are weighed
// pass by pass (PassOf), each in log order; a file that goes anyway
// (highlighted on another line) keeps its highlight.
Highlights KeepACopy(const ReviewLog& log, const Highlights& before, Highlights after) {
  after = Removable(log, after);
  Highlights kept(log.Lines.size(), false);
  // Highlights present both before and after are the user's own and never taken back; their files
  // count as going from the start.
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = after[i] && i < before.size() && before[i];
  std::vector<bool> going = Going(log, kept);
  std::vector<std::size_t> staying = StayingPerClass(log, going);
  const std::vector<std::vector<std::size_t>> groups = LinesByGroup(log);
  for (const int pass : {0, 1, 2}) {
    for (std::size_t i = 0; i < log.Lines.size(); ++i) {
      const ReviewLine& line = log.Lines[i];
      if (!after[i] || kept[i]) continue;
      if (PassOf((*log.Groups)[line.Group].Kind) != pass) continue;
      if (going[line.File]) continue;
      // Two or more staying means this file plus another copy. A class of three files, all newly
      // highlighted, keeps the first two highlights (3, then 2) and drops the third (1 left).
      const bool copyStays = line.Class != ReviewLine::kNoClass && staying[line.Class] >= 2;
      if (copyStays || (pass == 2 && GroupKeepsAFile(log, groups[line.Group], after, going))) {
        going[line.File] = true;
        if (line.Class != ReviewLine::kNoClass) --staying[line.Class];
      } else {
        // Line order decides which copy loses its highlight: the last ones checked.
        after[i] = false;
      }
    }
  }
  return after;
}

// Inserts a comma wherever the digits left to the right are a multiple of three: 1234567 becomes
// "1,234,567".
std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

Highlights KeepACopyOf(const ReviewLog& log, const Highlights& before, const Highlights& after) {
  return KeepACopy(log, before, after);
}

std::string KeptText(KeptBecause why) {
  switch (why) {
    case KeptBecause::SystemDirectory: return "kept: in the system directory";
    case KeptBecause::Protected: return "kept: in a protected folder";
    case KeptBecause::Newest: return "kept: the newest copy";
    case KeptBecause::Oldest: return "kept: the oldest copy";
    case KeptBecause::First: return "kept: the first copy found";
    case KeptBecause::LargestPicture: return "kept: the largest picture (most pixels)";
  }
  // Reached only by a value outside the listed enumerators.
  return "kept";
}

std::string GroupKindText(GroupKind kind) {
  switch (kind) {
    case GroupKind::Content: return "same content";
    case GroupKind::Name: return "same name, contents differ";
    case GroupKind::ZeroLength: return "empty files";
    case GroupKind::SimilarPictures: return "similar pictures";
  }
  return {};
}

std::string GroupHeading(const ReviewLog& log, std::size_t group) {
  if (log.Groups == nullptr || group >= log.Groups->size()) return {};
  const DuplicateGroup& g = (*log.Groups)[group];
  std::string heading = GroupKindText(g.Kind);
  if (g.Kind != GroupKind::SimilarPictures) return heading;
  // The members by class, in group order: "1 = 3, 2 = 4".
  std::vector<std::size_t> classes;
  std::vector<std::vector<std::size_t>> places;
  // With no start recorded, the start is past the end and the loop runs zero times.
  const std::size_t start = group < log.GroupStart.size() ? log.GroupStart[group] : log.Lines.size();
  for (std::size_t i = start; i < start + g.Members.size() && i < log.Lines.size(); ++i) {
    const ReviewLine& line = log.Lines[i];
    if (!line.IsFile() || line.Group != group || line.Class == ReviewLine::kNoClass) continue;
    // Classes keep first-seen order, and places holds each class's member positions counted from
    // 1; only classes with at least two members print.
    const auto at = std::find(classes.begin(), classes.end(), line.Class);
    if (at == classes.end()) {
      classes.push_back(line.Class);
      places.push_back({line.Member + 1});
    } else {
      places[std::size_t(at - classes.begin())].push_back(line.Member + 1);
    }
  }
  std::string same;
  for (const std::vector<std::size_t>& members : places) {
    if (members.size() < 2) continue;
    if (!same.empty()) same += ", ";
    for (std::size_t k = 0; k < members.size(); ++k) same += (k ? " = " : "") + std::to_string(members[k]);
  }
  if (!same.empty()) heading += " (same bytes: " + same + ")";
  return heading;
}

std::vector<bool> SimilarPictureStays(const ReviewLog& log, const std::vector<bool>& going) {
  std::vector<bool> stays(log.FileCount, false);
  for (const std::vector<std::size_t>& lines : LinesByGroup(log)) {
    // A group's kind is read from its first line's group.
    if (lines.empty() || (*log.Groups)[log.Lines[lines.front()].Group].Kind != GroupKind::SimilarPictures) continue;
    bool anyStays = false;
    for (std::size_t i : lines) anyStays = anyStays || !going[log.Lines[i].File];
    // ORed across groups, so a file in two similar-pictures groups stays if either group keeps a
    // member.
    for (std::size_t i : lines) stays[log.Lines[i].File] = stays[log.Lines[i].File] || anyStays;
  }
  return stays;
}

const TFileEntry* ReviewLog::Record(std::size_t line) const {
  if (Groups == nullptr || line >= Lines.size() || !Lines[line].IsFile()) return nullptr;
  return &(*Groups)[Lines[line].Group].Members[Lines[line].Member];
}

ReviewLog MakeReviewLog(const GroupList& groups, const std::function<bool(const TFileEntry&)>& isProtected,
                        std::vector<KeptBecause> kept, const PictureFactsTable* pictures) {
  ReviewLog log;
  log.Groups = &groups;
  log.Pictures = pictures;
  // Groups without a reason get Newest; extra reasons are dropped.
  kept.resize(groups.size(), KeptBecause::Newest);
  log.Kept = std::move(kept);
  // Files by full name, and the class of each: a content group's index, or
  // one past the last group for empty files. Content groups are numbered
  // first, so that a name group's member finds the class its content group
  // gave it.
  const std::size_t emptyClass = groups.size();
  std::unordered_map<std::string, std::size_t> fileOf;
  std::vector<std::size_t> classOf;
  const auto number = [&](const TFileEntry& e) {
    // The first sighting of a full name takes the next number; a zero-size file gets the
    // empty-file class at once.
    const auto [it, added] = fileOf.try_emplace(e.FullName(), classOf.size());
    if (added) classOf.push_back(e.Size == 0 ? emptyClass : ReviewLine::kNoClass);
    return it->second;
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].Kind != GroupKind::Content) continue;
    for (const TFileEntry& e : groups[g].Members) {
      const std::size_t file = number(e);
      // A file listed in several content groups keeps the first group's class.
      if (classOf[file] == ReviewLine::kNoClass) classOf[file] = g;
    }
  }
  // Byte-identical pictures that no content group lists: a class of their
  // own for each group and ContentClass, past the empty files'.
  std::size_t nextClass = emptyClass + 1;
  // A fresh map per group, so equal ContentClass values in different groups still get different
  // classes. Files with ContentClass 0 or an existing class are skipped.
  for (std::size_t g = 0; g < groups.size() && pictures; ++g) {
    if (groups[g].Kind != GroupKind::SimilarPictures) continue;
    std::unordered_map<std::uint32_t, std::size_t> classOfContent;
    for (const TFileEntry& e : groups[g].Members) {
      const PictureFacts* facts = pictures->find(e);
      const std::size_t file = number(e);
      if (!facts || facts->ContentClass == 0 || classOf[file] != ReviewLine::kNoClass) continue;
      const auto [it, added] = classOfContent.try_emplace(facts->ContentClass, nextClass);
      if (added) ++nextClass;
      classOf[file] = it->second;
    }
  }
  log.ClassCount = nextClass;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Records the index of the group's first member line before its lines are added.
    log.GroupStart.push_back(log.Lines.size());
    for (std::size_t m = 0; m < groups[g].Members.size(); ++m) {
      ReviewLine line{g, m, isProtected ? isProtected(groups[g].Members[m]) : false};
      line.File = number(groups[g].Members[m]);
      log.Lines.push_back(line);
    }
    // The default ReviewLine, with kNoGroup, is the blank line that ends each group.
    log.Lines.emplace_back();
  }
  // Classes are set only after both numbering passes, so every line of a file, name groups
  // included, gets its final class.
  for (ReviewLine& line : log.Lines) {
    if (line.IsFile()) line.Class = classOf[line.File];
  }
  log.FileCount = classOf.size();
  return log;
}

Highlights Removable(const ReviewLog& log, const Highlights& highlights) {
  Highlights h(log.Lines.size(), false);
  for (std::size_t i = 0; i < h.size() && i < highlights.size(); ++i) {
    // The result always has one entry per log line; entries missing from `highlights` count as
    // false.
    h[i] = highlights[i] && log.Lines[i].IsFile() && !log.Lines[i].Protected;
  }
  return h;
}

Highlights HighlightAllButKept(const ReviewLog& log) {
  // Member 0 is each group's kept copy. Since `before` is empty, every highlight is new and
  // checked by KeepACopy.
  return KeepACopy(log, {}, KeepOnePerGroup(log, [](const std::vector<std::size_t>& lines) { return lines.front(); }));
}

Highlights HighlightCopiesInFolder(const ReviewLog& log, const Highlights& current, std::size_t line, bool below) {
  Highlights h = Sized(log, current);
  const TFileEntry* chosen = log.Record(line);
  if (chosen == nullptr) return h;
  const std::string folder = chosen->Path();  // ends in "/": a prefix is a whole component
  for (const std::vector<std::size_t>& lines : LinesByGroup(log)) {
    std::vector<std::size_t> taken;
    std::size_t unhighlighted = 0;
    for (std::size_t i : lines) {
      // Lines already highlighted are neither taken nor counted as left.
      if (h[i]) continue;
      ++unhighlighted;
      const std::string path = log.Record(i)->Path();
      const bool inside = below ? path.compare(0, folder.size(), folder) == 0 : path == folder;
      if (inside && !log.Lines[i].Protected) taken.push_back(i);
    }
    // Protected lines count as left, so a group with an unhighlighted protected line never needs a
    // copy spared.
    if (!taken.empty() && taken.size() == unhighlighted) {
      // Every copy left would go: the kept copy stays if it is one of them,
      // else the first of them.
      std::size_t spared = 0;
      for (std::size_t k = 0; k < taken.size(); ++k) {
        // Starts at index 0, so the first taken line is spared unless member 0 is among them.
        if (log.Lines[taken[k]].Member == 0) spared = k;
      }
      taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(spared));
    }
    for (std::size_t i : taken) h[i] = true;
  }
  // Passing `current` as `before` exempts the existing highlights from the copy check.
  return KeepACopy(log, current, h);
}

Highlights KeepThisCopy(const ReviewLog& log, const Highlights& current, std::size_t line) {
  Highlights h = Sized(log, current);
  if (log.Record(line) == nullptr) return h;
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    // Blank lines carry kNoGroup and never match; earlier highlights outside this group are kept.
    if (log.Lines[i].Group == log.Lines[line].Group) h[i] = i != line;
  }
  return KeepACopy(log, current, h);
}

Highlights KeepNewestInEachGroup(const ReviewLog& log) {
  return KeepACopy(
      log, {}, KeepOnePerGroup(log, [&](const std::vector<std::size_t>& lines) { return ByDate(log, lines, true); }));
}

Highlights KeepOldestInEachGroup(const ReviewLog& log) {
  return KeepACopy(
      log, {}, KeepOnePerGroup(log, [&](const std::vector<std::size_t>& lines) { return ByDate(log, lines, false); }));
}

Highlights ClearHighlights(const ReviewLog& log) { return Highlights(log.Lines.size(), false); }

std::string HighlightSummary(const ReviewLog& log, const Highlights& highlights) {
  const Highlights h = Removable(log, highlights);
  std::vector<bool> counted(log.FileCount, false);
  std::uint64_t files = 0, bytes = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // A file on several highlighted lines counts once, its size taken from the first such line's
    // record.
    if (!h[i] || counted[log.Lines[i].File]) continue;
    counted[log.Lines[i].File] = true;
    ++files;
    bytes += log.Record(i)->Size;
  }
  return Grouped(files) + (files == 1 ? " file, " : " files, ") + Grouped(bytes) +
         (bytes == 1 ? " byte" : " bytes") + " highlighted";
}

std::size_t GroupsWhollyHighlighted(const ReviewLog& log, const Highlights& highlights) {
  const Highlights h = Removable(log, highlights);
  std::size_t count = 0;
  for (const std::vector<std::size_t>& lines : LinesByGroup(log)) {
    bool all = !lines.empty();
    // A group with a protected line is never counted, since Removable clears that line.
    for (std::size_t i : lines) all = all && h[i];
    if (all) ++count;
  }
  return count;
}

std::size_t FilesLeftWithoutCopy(const ReviewLog& log, const Highlights& highlights) {
  const Highlights h = Removable(log, highlights);
  const std::vector<bool> going = Going(log, h);
  const std::vector<std::size_t> staying = StayingPerClass(log, going);
  std::vector<bool> counted(log.FileCount, false), asked(log.FileCount, false);
  const std::vector<std::vector<std::size_t>> groups = LinesByGroup(log);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Name groups are skipped, because their members differ in content; only content, empty-file
    // and similar-pictures groups send their files to AllCopiesQuestion.
    if ((*log.Groups)[g].Kind == GroupKind::Name || groups[g].empty()) continue;
    bool all = true;
    for (std::size_t i : groups[g]) all = all && h[i];
    if (all) {
      for (std::size_t i : groups[g]) asked[log.Lines[i].File] = true;
    }
  }
  // A similar picture whose group keeps another is asked about apart.
  const std::vector<bool> similarStays = SimilarPictureStays(log, going);
  std::size_t without = 0;
  for (const ReviewLine& line : log.Lines) {
    if (!line.IsFile() || !going[line.File] || counted[line.File] || asked[line.File]) continue;
    counted[line.File] = true;
    // `staying` leaves out going files, so 0 means every file of the class is highlighted.
    if ((line.Class == ReviewLine::kNoClass || staying[line.Class] == 0) && !similarStays[line.File]) ++without;
  }
  return without;
}

std::string NoCopyQuestion(std::size_t files) {
  if (files == 1) return "1 highlighted file has no other copy of its content. Delete it anyway?";
  // Any count but 1 takes the plural wording, 0 included.
  return std::to_string(files) + " highlighted files have no other copy of their content. Delete them anyway?";
}

std::string AllCopiesQuestion(std::size_t groups) {
  return "All copies of " + std::to_string(groups) +
         " groups are highlighted. Every copy of those files will be deleted. Delete them anyway?";
}

}  // namespace twinsift
