// Stand-ins for the dialog, the message boxes and the file services, so
// disposal can be driven and its failure paths reached without a window.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Disposal.h"
#include "FileOps.h"
#include "MessageBoxes.h"
#include "Progress.h"
#include "SearchRun.h"
#include "TempTree.h"
#include "Trash.h"

namespace twinsift::test {

struct ShownMessage {
  std::string text, title;
  MessageButtons buttons;
};

// Records every box; answers from `answers` in turn, then `fallback`.
class FakeMessages : public MessageBoxes {
 public:
  std::vector<ShownMessage> shown;
  std::vector<MessageResult> answers;
  MessageResult fallback = MessageResult::Ok;
  // Runs as each box is "shown", before it is answered.
  std::function<void()> onShow;
  MessageResult show(const std::string& text, const std::string& title, MessageButtons buttons) override {
    shown.push_back({text, title, buttons});
    if (onShow) onShow();
    if (answers.empty()) return fallback;
    const MessageResult r = answers.front();
    answers.erase(answers.begin());
    return r;
  }
};

// A review dialog that "the user" answers: `highlight` marks lines, then
// `onShow` runs (to change files while the dialog is open) and `accept`
// is the result.
class FakeDialog : public ReviewDialog {
 public:
  std::vector<std::string> lines;
  std::set<std::size_t> highlight;
  bool accept = true;
  // How many shows end with `accept`; later ones end in Cancel (a review
  // shown again after a No to a question).
  int accepts = 1;
  int shownCount = 0;
  std::function<void()> onShow;
  void addLine(const std::string& line) override { lines.push_back(line); }
  bool runModal() override {
    ++shownCount;
    if (onShow) onShow();
    return accept && shownCount <= accepts;
  }
  std::size_t lineCount() const override { return lines.size(); }
  bool isLineHighlighted(std::size_t i) const override { return highlight.count(i) != 0; }
  // The index of the first line that begins with `shownName`.
  std::size_t lineOf(const std::string& shownName) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(shownName, 0) == 0) return i;
    }
    return lines.size();
  }
};

// Records each summary it is shown.
class RecordingSummary : public SummaryView {
 public:
  std::vector<DisposalSummary> shown;
  void showSummary(const DisposalSummary& summary) override { shown.push_back(summary); }
};

// The real file services, but deleting the named files fails, and the
// system directory is whatever the test sets.
class FakeFileOps : public PosixFileOps {
 public:
  explicit FakeFileOps(std::string systemDir = "/nonexistent-system") : PosixFileOps(systemDir) {}
  std::set<std::string> undeletable;
  int systemDirectoryAsked = 0;
  std::vector<std::string> deleted;
  std::vector<std::string> modesCleared;
  // Runs after each successful deletion (to change files between two).
  std::function<void(const std::string&)> afterDelete;
  RemoveOutcome deleteFile(const FileRef& file) override {
    const std::string fullName = file.FullName();
    if (undeletable.count(fullName)) return {false, "refused by the test", 0, std::nullopt};
    const RemoveOutcome done = PosixFileOps::deleteFile(file);
    if (done.Removed) deleted.push_back(fullName);
    if (done.Removed && afterDelete) afterDelete(fullName);
    return done;
  }
  std::optional<FileIdentity> clearReadOnly(const FileRef& file, std::uint32_t modeRead) override {
    modesCleared.push_back(file.FullName());
    return PosixFileOps::clearReadOnly(file, modeRead);
  }
  std::string systemDirectory() override {
    ++systemDirectoryAsked;
    return PosixFileOps::systemDirectory();
  }
};

// A trash that moves files into a folder of the test's tree and records
// the mode each file had when it went.
class FolderTrash : public Trash {
 public:
  explicit FolderTrash(std::string folder) : folder_(std::move(folder)) {}
  std::vector<std::string> trashed;
  std::set<std::string> refused;
  // Runs after each file that went (to change files between two).
  std::function<void(const std::string&)> afterTrash;
  bool moveToTrash(const std::string& fullName) override {
    if (refused.count(fullName)) return false;
    const std::string target = folder_ + "/" + std::to_string(trashed.size());
    if (::rename(fullName.c_str(), target.c_str()) != 0) return false;
    trashed.push_back(fullName);
    if (afterTrash) afterTrash(fullName);
    return true;
  }
  TrashOutcome moveToTrash(int dirFd, const std::string& name, const std::string& fullName,
                           const std::function<bool(const struct stat&)>& stillRecorded) override {
    if (refused.count(fullName)) return {false, "refused"};
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !stillRecorded(st)) {
      return {false, "changed since the search"};
    }
    RunCheckHook(dirFd, name.c_str());
    const std::string target = folder_ + "/" + std::to_string(trashed.size());
    if (::renameat(dirFd, name.c_str(), AT_FDCWD, target.c_str()) != 0) return {false, std::strerror(errno)};
    trashed.push_back(fullName);
    if (afterTrash) afterTrash(fullName);
    return {true, {}};
  }

 private:
  std::string folder_;
};

inline unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One lstat of `path` (zeros when it fails).
inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

inline FileIdentity IdentityOf(const std::string& path) {
  const auto s = ExamineByName(path);
  return s ? s->identity : FileIdentity{};
}

// A file named by its full name, as a record made without a scan names it:
// its directory reached by its path. Converts to the FileRef the file
// services take, valid while this object lives.
class NamedFile {
 public:
  explicit NamedFile(const std::string& fullName) : NamedFile(fullName, IdentityOf(fullName)) {}
  NamedFile(const std::string& fullName, const FileIdentity& recorded) : recorded_(recorded) {
    const std::size_t slash = fullName.rfind('/');
    dir_.Part = fullName.substr(0, slash + 1);
    name_ = fullName.substr(slash + 1);
  }
  operator FileRef() const { return {&dir_, name_, recorded_}; }

 private:
  StoredDirectory dir_;
  std::string name_;
  FileIdentity recorded_;
};

// Searches the tree as a user would, for groups of real records.
inline SearchResult SearchTree(const TempTree& tree, SearchOptions options) {
  NullProgressSink progress;
  FakeMessages messages;
  return RunSearch({tree.root() + "/"}, options, RealFileSystem(), progress, messages);
}

// The review fixture: t/a/x, t/b/x and t/c/y hold the same bytes, t/b/x
// newest, so it keeps every group: one content group of three and, when
// names are on, the name group {a/x, b/x}.
// The files named in `readOnly` are made read-only before the search (a
// change of mode after it is a change the removal refuses).
inline SearchResult SearchReviewTree(TempTree& tree, SearchOptions options, MessageBoxes& messages,
                                     const std::vector<std::string>& readOnly = {}) {
  tree.write("t/a/x", "dup");
  tree.write("t/b/x", "dup");
  tree.write("t/c/y", "dup");
  tree.setMtime("t/a/x", 1000000000);
  tree.setMtime("t/c/y", 1000000000);
  for (const std::string& rel : readOnly) ::chmod(tree.path(rel).c_str(), 0444);
  NullProgressSink progress;
  return RunSearch({tree.path("t") + "/"}, options, RealFileSystem(), progress, messages);
}

}  // namespace twinsift::test
