/*
 * Provides the review window's similar-pictures pieces: tooltip text for a line, a highlight rule
 * that keeps the largest picture in each group, a count of highlighted pictures whose bytes stay
 * nowhere else, with its question, and thumbnail decoding of a recorded file. A file can appear on
 * several lines, so the rule and the count work per file index and per group member rather than
 * per line. Both start from Removable(log, highlights).
 */
#include "PictureReview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "FileSystem.h"
#include "PictureDisposal.h"
#include "TreeAccess.h"

namespace twinsift {

// Empty when the line has no record, the log has no picture table, the group is not similar
// pictures, or the picture lacks facts.
std::string PixelSizeText(const ReviewLog& log, std::size_t line) {
  const TFileEntry* record = log.Record(line);
  if (record == nullptr || log.Pictures == nullptr) return {};
  if ((*log.Groups)[log.Lines[line].Group].Kind != GroupKind::SimilarPictures) return {};
  const PictureFacts* facts = log.Pictures->find(*record);
  if (facts == nullptr) return {};
  return std::to_string(facts->Width) + " x " + std::to_string(facts->Height);
}

std::string ReviewLineNote(const ReviewLog& log, std::size_t line) {
  if (log.Record(line) == nullptr) return {};
  const ReviewLine& l = log.Lines[line];
  std::string note;
  const auto add = [&note](const std::string& text) { note += (note.empty() ? "" : "\n") + text; };
  // The reason for keeping is shown only on a group's first member line, and only when Kept covers
  // that group.
  if (l.Member == 0 && l.Group < log.Kept.size()) add(KeptText(log.Kept[l.Group]));
  if (l.Protected) add(kProtectedLineText);
  if (const std::string pixels = PixelSizeText(log, line); !pixels.empty()) {
    // On the first line, the group heading comes before the size, because the list may hide the
    // heading until scrolled.
    if (l.Member == 0) add(GroupHeading(log, l.Group));
    add("picture: " + pixels + " pixels");
  }
  return note;
}

Highlights KeepLargestPictureInEachGroup(const ReviewLog& log, const Highlights& current) {
  Highlights h = Removable(log, current);
  // Lines past the end of the removable highlights start unhighlighted.
  h.resize(log.Lines.size(), false);
  std::map<std::size_t, std::vector<std::size_t>> linesOf;
  for (std::size_t i = 0; i < log.Lines.size(); ++i) {
    const ReviewLine& line = log.Lines[i];
    if (line.IsFile() && (*log.Groups)[line.Group].Kind == GroupKind::SimilarPictures) linesOf[line.Group].push_back(i);
  }
  for (const auto& [group, lines] : linesOf) {
    std::vector<std::size_t> candidates;
    for (std::size_t i : lines) {
      // Protected members are preferred as keepers; all members compete only when none is
      // protected.
      if (log.Lines[i].Protected) candidates.push_back(log.Lines[i].Member);
    }
    if (candidates.empty()) {
      for (std::size_t i : lines) candidates.push_back(log.Lines[i].Member);
    }
    // front() is safe because every group in linesOf has at least one line and therefore at least
    // one candidate.
    const std::size_t kept = LargestPictures((*log.Groups)[group], log.Pictures, candidates).front();
    // Comparison is by member index, so every line showing the kept member is unhighlighted.
    for (std::size_t i : lines) h[i] = log.Lines[i].Member != kept;
  }
  // The rules' common guard: a highlight stays only where a copy or a
  // similar picture of its group is left.
  return KeepACopyOf(log, current, h);
}

std::size_t PicturesOnlySimilar(const ReviewLog& log, const Highlights& highlights) {
  const Highlights h = Removable(log, highlights);
  std::vector<bool> going(log.FileCount, false);
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i]) going[log.Lines[i].File] = true;
  }
  // staying counts, for each content class, the distinct files that are not going. A line is
  // skipped when it has no class or its class is beyond ClassCount.
  std::vector<std::size_t> staying(log.ClassCount, 0);
  std::vector<bool> seen(log.FileCount, false);
  for (const ReviewLine& line : log.Lines) {
    if (!line.IsFile() || seen[line.File]) continue;
    seen[line.File] = true;
    if (line.Class != ReviewLine::kNoClass && line.Class < staying.size() && !going[line.File]) ++staying[line.Class];
  }
  const std::vector<bool> similarStays = SimilarPictureStays(log, going);
  std::vector<bool> counted(log.FileCount, false);
  std::size_t count = 0;
  for (const ReviewLine& line : log.Lines) {
    if (!line.IsFile() || !going[line.File] || counted[line.File]) continue;
    counted[line.File] = true;
    // A going file counts only when no file of its class stays but a similar picture does. For
    // example, if a and b share a class and only a goes, a is not counted; if c is alone in its
    // class, goes, and a similar picture stays, c is counted.
    const bool copyStays = line.Class != ReviewLine::kNoClass && line.Class < staying.size() && staying[line.Class] > 0;
    if (!copyStays && similarStays[line.File]) ++count;
  }
  return count;
}

std::string PicturesQuestion(std::size_t pictures) {
  if (pictures == 1) {
    return "1 highlighted picture only looks like the picture kept in its group: its bytes differ (another size, "
           "format or quality). Delete it anyway?";
  }
  return std::to_string(pictures) +
         " highlighted pictures only look like the pictures kept in their groups: their bytes differ (another "
         "size, format or quality). Delete them anyway?";
}

DecodeOutcome DecodeRecordedPicture(const TFileEntry& record, PictureDecoder& decoder, unsigned maxSide) {
  DecodeOutcome out;
  // O_NONBLOCK keeps the open from waiting when the name now refers to something like a FIFO;
  // fstat below then rejects any file that is not regular.
  const int fd = OpenInDirectory(record.Directory(), record.Name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.Reason = "cannot be opened";
    return out;
  }
  struct stat st {};
  // The open handle itself is checked against the record's identity, so the decoder reads only the
  // file the search recorded.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !SameRecordedFile(st, record.Identity())) {
    ::close(fd);
    out.Reason = "changed since the search";
    return out;
  }
  // The descriptor is closed after decoding whatever the outcome.
  out = decoder.decode(fd, maxSide, false);
  ::close(fd);
  return out;
}

}  // namespace twinsift
