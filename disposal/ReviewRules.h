// The review log as lines that stand for records, and the rules that
// highlight lines in it. The dialog only shows what the rules give back;
// the rules never touch a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Groups.h"
#include "SimilarPictures.h"

namespace twinsift {

// Why a group's member 0 is the copy that would be kept.
enum class KeptBecause {
  SystemDirectory,  // it lies in the system directory
  Protected,        // the group has protected files; the newest of them
  Newest,           // the newest copy (the earliest listed of equals)
  Oldest,
  First,
  LargestPicture,   // of similar pictures, the one with the most pixels
};

// The tooltip line that tells the kept copy apart, such as
// "kept: the newest copy".
std::string KeptText(KeptBecause why);
// The tooltip line of a protected file.
inline constexpr const char* kProtectedLineText = "protected: its folder is marked Keep Files Here; never deleted";

// What a group's first line says the group is: "same content", "same
// name, contents differ" or "empty files".
std::string GroupKindText(GroupKind kind);

// One line of the review log.
struct ReviewLine {
  static constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);
  static constexpr std::size_t kNoClass = static_cast<std::size_t>(-1);
  // The group whose member the line shows, and that member's index (0 is
  // the kept copy); kNoGroup for the blank line that ends a group.
  std::size_t Group = kNoGroup;
  std::size_t Member = 0;
  // A protected file: no rule highlights it and nothing removes it.
  bool Protected = false;
  // The file on the line, numbered by full name: a file listed in a content
  // group and a name group has one number on both lines.
  std::size_t File = 0;
  // The file's content, as far as the search proved it: files with one
  // class are byte-identical (a content group's members; every empty
  // file). kNoClass: no copy of its content was found (a member of a name
  // group only).
  std::size_t Class = kNoClass;
  bool IsFile() const { return Group != kNoGroup; }
};

// The review log's lines, parallel to the dialog's, over a group list whose
// keepers are already first. Holds a pointer to the groups, which must
// outlive it and not change.
struct ReviewLog {
  const GroupList* Groups = nullptr;
  std::vector<ReviewLine> Lines;
  std::vector<KeptBecause> Kept;  // per group
  std::size_t FileCount = 0;     // distinct files (ReviewLine::File < FileCount)
  std::size_t ClassCount = 0;    // ReviewLine::Class < ClassCount, or kNoClass
  std::vector<std::size_t> GroupStart;  // per group: the line of its member 0
  // The facts of the pictures in similar-pictures groups; null when there
  // are none. Must outlive the log.
  const PictureFactsTable* Pictures = nullptr;

  // The record on `line`; null for a blank line or a line out of range.
  const TFileEntry* Record(std::size_t line) const;
};

// The log of `groups`: each member's line, each group followed by a blank
// line. `isProtected` (when given) says which records are protected; `kept`
// (when given, one per group) why each member 0 is kept, else Newest.
// Members of a similar-pictures group that `pictures` finds byte-identical
// (one non-zero ContentClass) share a class, as a content group's do.
ReviewLog MakeReviewLog(const GroupList& groups, const std::function<bool(const TFileEntry&)>& isProtected = {},
                        std::vector<KeptBecause> kept = {}, const PictureFactsTable* pictures = nullptr);

// What a group's first line ends in: GroupKindText, and for similar
// pictures whose members include byte-identical ones, which (by their
// places in the group, from 1): "similar pictures (same bytes: 1 = 3)".
std::string GroupHeading(const ReviewLog& log, std::size_t group);

// Highlight state per line, parallel to ReviewLog::Lines. Every rule below
// gives back a full state; none ever highlights a protected line or a
// blank one, none makes a group wholly highlighted (a group the user
// highlighted wholly himself stays so under the rules that keep `current`),
// and none highlights a file unless a byte-identical copy of it stays
// unhighlighted: a name group's members differ in content, so a rule takes
// one only where a content group proves a copy that is left. A member of a
// similar-pictures group is highlighted also where another member of its
// group stays (OK then asks, see PicturesOnlySimilar).
using Highlights = std::vector<bool>;

// `after`, a rule's result from `before`, less each highlight it added that
// would leave its file with no byte-identical copy (or, for a similar
// picture, no member of its group) unhighlighted: the guard every rule
// here applies.
Highlights KeepACopyOf(const ReviewLog& log, const Highlights& before, const Highlights& after);

// Every line but each group's kept copy.
Highlights HighlightAllButKept(const ReviewLog& log);
// `current` and, in every group, the copies whose directory is the
// directory of the record on `line` (`below`: that directory or any below
// it), compared as bytes; never the last unhighlighted line of a group
// (the kept copy is the one left when it is among them). Unchanged when
// `line` holds no record.
Highlights HighlightCopiesInFolder(const ReviewLog& log, const Highlights& current, std::size_t line, bool below);
// `current`, but in the group of `line`: that line unhighlighted, every
// other highlighted. Unchanged when `line` holds no record.
Highlights KeepThisCopy(const ReviewLog& log, const Highlights& current, std::size_t line);
// In every group the newest (or oldest) copy unhighlighted, the earliest
// listed of equals; every other copy highlighted.
Highlights KeepNewestInEachGroup(const ReviewLog& log);
Highlights KeepOldestInEachGroup(const ReviewLog& log);
Highlights ClearHighlights(const ReviewLog& log);

// `highlights` with protected and blank lines taken out (what removal acts
// on, whatever the dialog held).
Highlights Removable(const ReviewLog& log, const Highlights& highlights);

// "3 files, 1,234 bytes highlighted": the distinct files (by full name) on
// highlighted lines that can be removed, and their sizes.
std::string HighlightSummary(const ReviewLog& log, const Highlights& highlights);

// The number of groups whose every line is highlighted (protected lines
// never count as highlighted).
std::size_t GroupsWhollyHighlighted(const ReviewLog& log, const Highlights& highlights);

// The question asked before removal when GroupsWhollyHighlighted is not 0.
std::string AllCopiesQuestion(std::size_t groups);

// The distinct removable files on highlighted lines of which no
// byte-identical copy would be left (a name group's member with no copy
// anywhere, or every copy highlighted), less those in content and
// empty-file groups that are wholly highlighted (AllCopiesQuestion asks
// about those) and similar pictures whose group keeps another member
// (PicturesOnlySimilar asks about those).
std::size_t FilesLeftWithoutCopy(const ReviewLog& log, const Highlights& highlights);

// The question asked before removal when FilesLeftWithoutCopy is not 0.
std::string NoCopyQuestion(std::size_t files);

// For each file (ReviewLine::File): true when it is on a line of a
// similar-pictures group in which some member's file is not `going`.
std::vector<bool> SimilarPictureStays(const ReviewLog& log, const std::vector<bool>& going);

}  // namespace twinsift
