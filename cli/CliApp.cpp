#include "CliApp.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CliOptions.h"
#include "Disposal.h"
#include "DisposalPlan.h"
#include "FolderDisposal.h"
#include "Listings.h"
#include "PictureDisposal.h"
#include "FileOps.h"
#include "PathOps.h"
#include "ProgressLine.h"
#include "SearchRun.h"
#include "Utf8.h"
#include "Trash.h"

namespace twinsift {
namespace {

// The search's messages ("No duplicate files were found"), held until
// release(): they come after the warnings of what the search could not see.
class PrintedMessages : public MessageBoxes {
 public:
  explicit PrintedMessages(std::ostream& err) : err_(err) {}
  ~PrintedMessages() override { release(); }
  MessageResult show(const std::string& text, const std::string&, MessageButtons) override {
    held_ += text + "\n";
    return MessageResult::Ok;
  }
  void release() {
    err_ << held_;
    held_.clear();
  }

 private:
  std::ostream& err_;
  std::string held_;
};

// True, after saying so on `err`, when `out` could not take everything
// written to it; flushes it first, so a true answer before a clean-up
// means the listing did not reach its reader and nothing may be touched.
bool OutputFailed(std::ostream& out, std::ostream& err) {
  out.flush();
  if (out) return false;
  err << "twinsift-cli: cannot write to standard output";
  const auto* buffer = dynamic_cast<const DescriptorBuffer*>(out.rdbuf());
  if (buffer != nullptr && buffer->error() != 0) err << ": " << std::strerror(buffer->error());
  err << "\n" << std::flush;
  return true;
}

// What a dry run would do, on standard error.
void WriteDryRunSummary(std::ostream& err, const DisposalPlan& plan) {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  for (const PlannedGroup& g : plan.Groups) {
    for (std::size_t i = 1; i < g.Members.size(); ++i) {
      const Fate f = g.Members[i].What;
      if (g.Members[i].Repeated || !(f == Fate::Remove || f == Fate::Trash || f == Fate::HardLink ||
                                     f == Fate::Reflink)) {
        continue;
      }
      ++count;
      bytes += g.Group->Members[i].Size;
    }
  }
  const char* what = plan.Request.Link == LinkKind::Hard      ? "replaced by hard links"
                     : plan.Request.Link == LinkKind::Reflink ? "replaced by reflinks"
                     : plan.Request.Recycle                   ? "moved to the trash"
                                                              : "removed for good";
  err << "twinsift-cli: dry run: " << count << Plural(count, " file", " files") << " (" << bytes
      << Plural(bytes, " byte", " bytes") << ") would be " << what << "; nothing was changed\n";
  if (const std::size_t pictures = PictureGroupsLeft(plan); pictures != 0) {
    err << "twinsift-cli: dry run: " << PictureGroupsLeftText(pictures) << "\n";
  }
}

// What a disposal did, on standard error. True when every file that was
// meant to go or be replaced was.
bool WriteReport(std::ostream& err, const DisposalPlan& plan, const DisposalReport& report) {
  const DisposalRequest& request = plan.Request;
  if (request.Link == LinkKind::Hard) {
    err << "twinsift-cli: replaced " << report.Replaced << Plural(report.Replaced, " file", " files")
        << " by hard links, freeing " << report.BytesFreed << Plural(report.BytesFreed, " byte\n", " bytes\n");
  } else if (request.Link == LinkKind::Reflink) {
    err << "twinsift-cli: replaced " << report.Replaced << Plural(report.Replaced, " file", " files")
        << " by reflinks, sharing " << report.BytesShared << Plural(report.BytesShared, " byte\n", " bytes\n");
  } else {
    err << "twinsift-cli: " << RemovedFileTotals(Summarize(report, request.Recycle)) << "\n";
  }
  if (report.FoldersFinished != 0) {
    err << "twinsift-cli: finished the trash entries of " << report.FoldersFinished
        << Plural(report.FoldersFinished, " folder", " folders") << " that an earlier run began\n";
  }
  if (!report.KeptProtected.empty()) {
    err << "twinsift-cli: kept " << report.KeptProtected.size()
        << Plural(report.KeptProtected.size(), " protected file\n", " protected files\n");
  }
  if (report.NameGroupsLeft != 0) {
    err << "twinsift-cli: left " << report.NameGroupsLeft
        << Plural(report.NameGroupsLeft, " name group as it was", " name groups as they were")
        << ": links replace only copies of identical content\n";
  }
  if (report.EmptyGroupLeft) err << "twinsift-cli: left the empty-file group as it was\n";
  if (const std::size_t pictures = PictureGroupsLeft(plan); pictures != 0) {
    err << "twinsift-cli: " << PictureGroupsLeftText(pictures) << "\n";
  }
  for (const std::string& line : FilesLeft(report, false)) err << "twinsift-cli: " << line << "\n";
  if (report.Cancelled) err << "twinsift-cli: interrupted: nothing more was done\n";
  err.flush();
  return AllDone(report);
}

void WriteFolderDryRunSummary(std::ostream& err, const FolderPlan& plan) {
  std::uint64_t count = 0, fileCount = 0, bytes = 0;
  for (const FolderPlan::Group& g : plan.Groups) {
    for (std::size_t i = 0; i < g.Members.size(); ++i) {
      if (g.Members[i] != FolderFate::Trash && g.Members[i] != FolderFate::Remove) continue;
      ++count;
      fileCount += g.Group->Members[i].FileCount;
      bytes += g.Group->Members[i].Bytes;
    }
  }
  err << "twinsift-cli: dry run: " << count << Plural(count, " folder", " folders") << " (" << fileCount
      << Plural(fileCount, " file, ", " files, ") << bytes << Plural(bytes, " byte", " bytes") << ") would be "
      << (plan.Request.Recycle ? "moved to the trash" : "removed for good") << "; nothing was changed\n";
}

// What a folder disposal did, on standard error. True when every folder
// that was meant to go went.
bool WriteFolderReport(std::ostream& err, const FolderPlan& plan, const DisposalReport& report, bool sayInterrupted) {
  const DisposalReport::FolderTotals& f = report.Folders;
  err << "twinsift-cli: " << RemovedFolderTotals(report, plan.Request.Recycle) << "\n";
  for (const std::string& line : FoldersLeft(report)) err << "twinsift-cli: " << line << "\n";
  if (report.Cancelled && sayInterrupted) err << "twinsift-cli: interrupted: nothing more was done\n";
  err.flush();
  return f.Kept.empty() && f.Partly.empty();
}

}  // namespace

void GuardStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Standard error's stand-in takes the messages; the others refuse
    // every write.
    const int held = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

DescriptorBuffer::DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

DescriptorBuffer::~DescriptorBuffer() { drain(); }

bool DescriptorBuffer::drain() {
  const char* from = pbase();
  const char* const to = pptr();
  if (error_ != 0) {
    setp(buffer_, buffer_ + sizeof buffer_);
    return false;
  }
  while (from < to) {
    const ssize_t n = ::write(fd_, from, static_cast<std::size_t>(to - from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      break;
    }
    from += n;
  }
  setp(buffer_, buffer_ + sizeof buffer_);
  return error_ == 0;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int DescriptorBuffer::sync() { return drain() ? 0 : -1; }


namespace {

// A usage error: one line naming what is wrong, and where to read more.
int UsageError(std::ostream& err, const std::string& what) {
  err << "twinsift-cli: " << what << "\nTry 'twinsift-cli --help' for more information.\n" << std::flush;
  return kUsageStatus;
}

// Clears the store when --cache-clear asks to. -1 when the run goes on
// (without the store, if it could not be cleared), else its exit status.
int ClearStoreFirst(CliSettings& s, std::ostream& err) {
  if (!s.ClearStore) return -1;
  std::string why;
  const bool cleared = ContentStore::Clear(s.Scope.Store, why);
  if (!cleared) {
    err << "twinsift-cli: cannot clear the store of what was read: " << why << "\n";
    // Said once: the search goes on without it.
    s.Scope.Store.Mode = StoreMode::Off;
  }
  if (s.Directories.empty()) return cleared ? 0 : 1;
  return -1;
}

// The entries of the search directory list, each ending in "/"; the
// reference directories are searched too, and protected as --protect's are.
std::vector<std::string> SearchDirectoryList(CliSettings& s) {
  std::vector<std::string> directories = s.Directories;
  for (std::string& d : directories) {
    if (d.back() != '/') d += '/';
  }
  for (std::string ref : s.Scope.Reference) {
    if (ref.back() != '/') ref += '/';
    if (std::find(directories.begin(), directories.end(), ref) == directories.end()) directories.push_back(ref);
    s.Request.Keep.Protected.push_back(ref);
  }
  s.Request.Keep.SearchDirectories = directories;
  return directories;
}

// Runs the search, with a progress line on a terminal unless --quiet.
SearchResult Search(const CliSettings& s, const std::vector<std::string>& directories, std::ostream& err,
                    bool stderrIsTerminal, MessageBoxes& messages, const Clock& clock) {
  NullProgressSink silent;
  // The line fits the terminal's width, one column spare (a full line
  // would wrap on some terminals).
  std::size_t width = 79;
  struct winsize size {};
  if (stderrIsTerminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) {
    width = size.ws_col - 1u;
  }
  TerminalProgress terminal(err, std::chrono::steady_clock::now, width);
  ProgressSink& progress = (stderrIsTerminal && !s.Quiet) ? static_cast<ProgressSink&>(terminal) : silent;
  return RunSearch(directories, s.Options, s.Scope, RealFileSystem(), progress, messages, clock);
}

// ": <reason>" for a directory the search could not list with `error`
// (errno; 0 when unknown, then nothing). A name that is no directory says
// what it is, asked again here for the message alone.
std::string WhyUnlistable(const std::string& dir, int error) {
  if (error == 0) return {};
  std::string why = std::string(": ") + std::strerror(error);
  struct stat st {};
  if (error != ENOTDIR || ::stat(dir.c_str(), &st) != 0) return why;
  const char* what = S_ISFIFO(st.st_mode)  ? "a FIFO"
                     : S_ISREG(st.st_mode) ? "a file"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : nullptr;
  if (what != nullptr) why += std::string(" (it is ") + what + ")";
  return why;
}

// Says what the search could not see, on standard error; the run's exit
// status so far (1 when anything was missed).
int ReportSearchGaps(const CliSettings& s, const SearchResult& result, std::ostream& err) {
  // Not a reason to fail: the search read what it could not remember.
  if (!result.StoreWarning.empty()) err << "twinsift-cli: warning: " << result.StoreWarning << "\n";
  for (std::size_t i = 0; i < result.UnlistableDirectories.size(); ++i) {
    const std::string& dir = result.UnlistableDirectories[i];
    const int error = i < result.UnlistableErrors.size() ? result.UnlistableErrors[i] : 0;
    err << "twinsift-cli: warning: cannot list directory '" << dir << "'" << WhyUnlistable(dir, error) << "\n";
  }
  for (const std::string& dir : result.PassedOverDirectories) {
    err << "twinsift-cli: warning: passed over '" << dir
        << "': it holds no user files (a system pseudo file system or a trash folder)\n";
  }
  for (const SearchResult::UnreadFile& f : result.UnreadableFiles) {
    err << "twinsift-cli: warning: cannot read '" << f.FullName << "' (" << f.Reason << ")\n";
  }
  for (const UndecodedPicture& p : result.UndecodedPictures) {
    err << "twinsift-cli: warning: cannot decode picture '" << p.FullName << "' (" << p.Reason << ")\n";
  }
  if (s.Verbose) {
    for (const FolderNote& n : result.Folders.Notes) {
      err << "twinsift-cli: not listed: " << n.Folder << " (" << n.Reason << ")\n";
    }
  }
  return result.UnlistableDirectories.empty() && result.PassedOverDirectories.empty() &&
                 result.UnreadableFiles.empty() && result.UndecodedPictures.empty()
             ? 0
             : 1;
}

// Removes or replaces what the plan says (a dry run only lists it), after
// the listing reached its reader. The run's exit status.
int Dispose(const CliSettings& s, const DisposalRequest& request, std::int64_t utcOffset, SearchResult& result,
            Listing& listing, std::ostream& out, std::ostream& err, PosixFileOps& files, const CancelFlag* cancel,
            int status) {
  DesktopTrash trash;
  const DisposalPlan plan = PlanDisposal(result.Groups, request, files, &trash);
  const FolderPlan folderPlan = PlanFolderDisposal(result.Folders, s.Request, files, &trash);
  const bool folders = s.folders();
  if (s.DryRun) {
    listing.FileFates = FatesOf(plan);
    for (const FolderPlan::Group& g : folderPlan.Groups) listing.FolderFates.push_back(g.Members);
    WriteListing(out, s.Format, listing, utcOffset);
    if (OutputFailed(out, err)) return kUsageStatus;
    if (!folders || !result.Groups.empty()) WriteDryRunSummary(err, plan);
    if (folders) WriteFolderDryRunSummary(err, folderPlan);
    return IsCancelled(cancel) ? kInterruptedStatus : status;
  }
  WriteListing(out, s.Format, listing, utcOffset);
  // The listing names what is about to go; unless all of it reached the
  // reader (a full disk, a closed pipe), nothing is touched.
  if (OutputFailed(out, err)) return kUsageStatus;
  const DisposalReport report = CarryOutPlan(plan, files, trash, cancel, folders ? &folderPlan : nullptr);
  const bool fileReport = !folders || !result.Groups.empty();
  if (fileReport && !WriteReport(err, plan, report)) status = 1;
  if (folders && !WriteFolderReport(err, folderPlan, report, !fileReport)) status = 1;
  return report.Cancelled || IsCancelled(cancel) ? kInterruptedStatus : status;
}

// Lists the groups (the keeper first in each) and, with --delete or
// --link, disposes of the rest. The run's exit status.
int Output(const CliSettings& s, SearchResult& result, std::ostream& out, std::ostream& err,
           const CancelFlag* cancel, int status) {
  Listing listing;
  listing.Groups = &result.Groups;
  listing.Pictures = &result.Pictures;
  if (s.folders()) listing.Folders = &result.Folders.Groups;
  if (s.Scope.Unique) listing.Unique = &result.Unique;
  PosixFileOps files(s.SystemDirectory);
  const std::int64_t utcOffset = UtcOffsetAt(static_cast<std::int64_t>(std::time(nullptr)));
  DisposalRequest request = s.Request;
  request.Keep.Pictures = &result.Pictures;
  if (s.changesFiles()) return Dispose(s, request, utcOffset, result, listing, out, err, files, cancel, status);
  ChooseKeepers(result.Groups, files, request.Keep);
  if (s.folders()) PlanFolderDisposal(result.Folders, s.Request, files);  // orders each group: kept folder first
  WriteListing(out, s.Format, listing, utcOffset);
  if (OutputFailed(out, err)) return kUsageStatus;
  return IsCancelled(cancel) ? kInterruptedStatus : status;
}

}  // namespace

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool stderrIsTerminal,
           const CancelFlag* cancel, const Clock& clock) {
  CliSettings settings;
  settings.Scope.Cancel = cancel;
  const ParsedCommandLine parsed = ParseCommandLine(argc, argv, settings);
  switch (parsed.What) {
    case ParsedCommandLine::Outcome::Help:
      out << UsageText();
      return OutputFailed(out, err) ? kUsageStatus : 0;
    case ParsedCommandLine::Outcome::Version:
      out << "twinsift-cli 1.0\n";
      return OutputFailed(out, err) ? kUsageStatus : 0;
    case ParsedCommandLine::Outcome::UsageError:
      return UsageError(err, parsed.Error);
    case ParsedCommandLine::Outcome::Run:
      break;
  }
  if (const std::string error = ValidateSettings(settings); !error.empty()) return UsageError(err, error);
  if (const int status = ClearStoreFirst(settings, err); status >= 0) return status;

  const std::vector<std::string> directories = SearchDirectoryList(settings);
  PrintedMessages messages(err);
  SearchResult result = Search(settings, directories, err, stderrIsTerminal, messages, clock);
  if (result.Refused) return kUsageStatus;
  if (result.Cancelled) return kInterruptedStatus;
  const int status = ReportSearchGaps(settings, result, err);
  messages.release();
  return Output(settings, result, out, err, cancel, status);
}

}  // namespace twinsift
