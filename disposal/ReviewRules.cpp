#include "ReviewRules.h"

#include <set>
#include <utility>

namespace twinsift {
namespace {

// The lines of each group, in order.
std::vector<std::vector<std::size_t>> LinesByGroup(const ReviewLog& log) {
  std::vector<std::vector<std::size_t>> groups(log.Groups ? log.Groups->size() : 0);
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    if (log.Lines[i].IsFile() && log.Lines[i].Group < groups.size()) groups[log.Lines[i].Group].push_back(i);
  }
  return groups;
}

Highlights Sized(const ReviewLog& log, Highlights h) {
  h.resize(log.Lines.size(), false);
  return Removable(log, h);
}

// Every removable line of each group highlighted but the one `pick` chooses
// among the group's lines.
Highlights KeepOnePerGroup(const ReviewLog& log, const std::function<std::size_t(const std::vector<std::size_t>&)>& pick) {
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
  std::size_t best = lines.front();
  for (std::size_t line : lines) {
    const double d = log.Record(line)->Date, b = log.Record(best)->Date;
    if (later ? d > b : d < b) best = line;
  }
  return best;
}

std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string KeptText(KeptBecause why) {
  switch (why) {
    case KeptBecause::SystemDirectory: return "kept: in the system directory";
    case KeptBecause::Protected: return "kept: in a protected folder";
    case KeptBecause::Newest: return "kept: the newest copy";
    case KeptBecause::Oldest: return "kept: the oldest copy";
    case KeptBecause::First: return "kept: the first copy found";
  }
  return "kept";
}

const TFileEntry* ReviewLog::Record(std::size_t line) const {
  if (Groups == nullptr || line >= Lines.size() || !Lines[line].IsFile()) return nullptr;
  return &(*Groups)[Lines[line].Group].Members[Lines[line].Member];
}

ReviewLog MakeReviewLog(const GroupList& groups, const std::function<bool(const TFileEntry&)>& isProtected,
                        std::vector<KeptBecause> kept) {
  ReviewLog log;
  log.Groups = &groups;
  kept.resize(groups.size(), KeptBecause::Newest);
  log.Kept = std::move(kept);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t m = 0; m < groups[g].Members.size(); ++m) {
      log.Lines.push_back({g, m, isProtected ? isProtected(groups[g].Members[m]) : false});
    }
    log.Lines.emplace_back();
  }
  return log;
}

Highlights Removable(const ReviewLog& log, const Highlights& highlights) {
  Highlights h(log.Lines.size(), false);
  for (std::size_t i = 0; i < h.size() && i < highlights.size(); ++i) {
    h[i] = highlights[i] && log.Lines[i].IsFile() && !log.Lines[i].Protected;
  }
  return h;
}

Highlights HighlightAllButKept(const ReviewLog& log) {
  return KeepOnePerGroup(log, [](const std::vector<std::size_t>& lines) { return lines.front(); });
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
      if (h[i]) continue;
      ++unhighlighted;
      const std::string path = log.Record(i)->Path();
      const bool inside = below ? path.compare(0, folder.size(), folder) == 0 : path == folder;
      if (inside && !log.Lines[i].Protected) taken.push_back(i);
    }
    if (!taken.empty() && taken.size() == unhighlighted) {
      // Every copy left would go: the kept copy stays if it is one of them,
      // else the first of them.
      std::size_t spared = 0;
      for (std::size_t k = 0; k < taken.size(); ++k) {
        if (log.Lines[taken[k]].Member == 0) spared = k;
      }
      taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(spared));
    }
    for (std::size_t i : taken) h[i] = true;
  }
  return h;
}

Highlights KeepThisCopy(const ReviewLog& log, const Highlights& current, std::size_t line) {
  Highlights h = Sized(log, current);
  if (log.Record(line) == nullptr) return h;
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    if (log.Lines[i].Group == log.Lines[line].Group) h[i] = i != line;
  }
  return Removable(log, h);
}

Highlights KeepNewestInEachGroup(const ReviewLog& log) {
  return KeepOnePerGroup(log, [&](const std::vector<std::size_t>& lines) { return ByDate(log, lines, true); });
}

Highlights KeepOldestInEachGroup(const ReviewLog& log) {
  return KeepOnePerGroup(log, [&](const std::vector<std::size_t>& lines) { return ByDate(log, lines, false); });
}

Highlights ClearHighlights(const ReviewLog& log) { return Highlights(log.Lines.size(), false); }

std::string HighlightSummary(const ReviewLog& log, const Highlights& highlights) {
  const Highlights h = Removable(log, highlights);
  std::set<std::string> files;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] && files.insert(log.Record(i)->FullName()).second) bytes += log.Record(i)->Size;
  }
  return Grouped(files.size()) + (files.size() == 1 ? " file, " : " files, ") + Grouped(bytes) +
         (bytes == 1 ? " byte" : " bytes") + " highlighted";
}

std::size_t GroupsWhollyHighlighted(const ReviewLog& log, const Highlights& highlights) {
  const Highlights h = Removable(log, highlights);
  std::size_t count = 0;
  for (const std::vector<std::size_t>& lines : LinesByGroup(log)) {
    bool all = !lines.empty();
    for (std::size_t i : lines) all = all && h[i];
    if (all) ++count;
  }
  return count;
}

std::string AllCopiesQuestion(std::size_t groups) {
  return "All copies of " + std::to_string(groups) +
         " groups are highlighted. Every copy of those files will be deleted. Delete them anyway?";
}

}  // namespace twinsift
