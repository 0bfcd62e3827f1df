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

#include "Disposal.h"
#include "DisposalPlan.h"
#include "FolderDisposal.h"
#include "Listings.h"
#include "FileOps.h"
#include "PictureDisposal.h"
#include "PathOps.h"
#include "ProgressLine.h"
#include "SearchRun.h"
#include "Utf8.h"
#include "Trash.h"

namespace twinsift {
namespace {

constexpr const char* kUsage =
    "Usage: twinsift-cli [OPTIONS] DIR...\n"
    "Finds duplicate files under the given directories and lists them in groups,\n"
    "the file to keep first in each group. Changes nothing unless --delete or --link\n"
    "is given.\n"
    "\n"
    "What is looked for:\n"
    "  --content, --no-content          files with identical content (default: on)\n"
    "  --names, --no-names              files with identical names, whatever their\n"
    "                                   content (default: off)\n"
    "  --zero-length, --no-zero-length  all empty files as one group (default: off)\n"
    "What is searched:\n"
    "  --exclude PATTERN                leave out files and directories whose name\n"
    "                                   matches PATTERN (a glob; with a \"/\" in it,\n"
    "                                   their full path); repeatable\n"
    "  --min-size SIZE                  leave out files smaller than SIZE bytes\n"
    "  --max-size SIZE                  leave out files larger than SIZE bytes\n"
    "                                   (SIZE may end in K, M, G or T, upper or lower\n"
    "                                   case: powers of 1024)\n"
    "  --one-file-system                enter no directory on another file system\n"
    "                                   than its DIR\n"
    "  --reference DIR                  list only groups with a copy under DIR (searched\n"
    "                                   too); its files are never removed and each group\n"
    "                                   keeps one of them; repeatable\n"
    "Whole folders and files without a copy:\n"
    "  --folders                        list identical folders (same names, bytes and\n"
    "                                   empty subfolders throughout) as groups\n"
    "  --folders=contained              also folders whose every file has a copy\n"
    "                                   outside them\n"
    "  --unique                         list the files that have no copy (with\n"
    "                                   --reference: none under the references)\n"
    "Which copy stays:\n"
    "  --keep newest|oldest|first       the newest copy (default), the oldest, or the\n"
    "                                   one under the earliest given DIR\n"
    "  --protect DIR                    never remove or replace a file at or below DIR;\n"
    "                                   a group keeps one of its protected files; repeatable\n"
    "  --system-dir DIR                 a copy under DIR is kept before all (default: /usr)\n"
    "What is done:\n"
    "  --format paths|paths0|json|log   output format (default: paths; paths0 ends\n"
    "                                   each name with a NUL byte, for xargs -0)\n"
    "  --delete                         move every file (with --folders, every folder,\n"
    "                                   file by file)\n"
    "                                   but each group's first to the trash\n"
    "  --permanent                      with --delete: remove them for good instead\n"
    "  --link hard|reflink              replace every file but each content group's first\n"
    "                                   by a hard link to it, or share its data (reflink)\n"
    "  --dry-run                        with --delete or --link: list what would become of\n"
    "                                   each file, and change nothing\n"
    "  --act-on-similar-pictures        with --delete or --link: act on groups of\n"
    "                                   similar pictures too (their files differ;\n"
    "                                   without it they are left whole); each keeps\n"
    "                                   the picture with the most pixels, then the\n"
    "                                   largest file; reflinks refuse the pictures\n"
    "                                   whose bytes differ from the kept one\n"
    "What is remembered:\n"
    "  --cache=no|read-only|read-write  whether the store of what was read (digests\n"
    "                                   of files' contents, by file system and inode)\n"
    "                                   is used; read-only writes nothing to it\n"
    "                                   (default: read-write)\n"
    "  --cache-file FILE                the store to use (default:\n"
    "                                   $XDG_CACHE_HOME/twinsift/contents.db, else\n"
    "                                   ~/.cache/twinsift/contents.db)\n"
    "  --cache-clear                    empty the store first; with no DIR, only that\n"
    "  --quiet                          no progress on standard error\n"
    "  --verbose                        with --folders: say why folders that looked\n"
    "                                   alike were not listed\n"
    "  --help                           show this help and exit\n"
    "  --version                        show the version and exit\n"
    "\n"
    "Exit status: 0 done; 1 a directory could not be searched or a file was left as\n"
    "it was (each is named on standard error); 2 bad usage, or standard output\n"
    "could not be written (then nothing is changed); 130 interrupted (Ctrl+C,\n"
    "SIGTERM or SIGHUP).\n";

class PrintedMessages : public MessageBoxes {
 public:
  explicit PrintedMessages(std::ostream& err) : err_(err) {}
  MessageResult show(const std::string& text, const std::string&, MessageButtons) override {
    err_ << text << "\n";
    return MessageResult::Ok;
  }

 private:
  std::ostream& err_;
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

// Empty when `dir` names a directory (links followed), else why not, for
// a usage error naming `option`. Only existence is checked here; where the
// directory really lies is resolved by the keeper rules.
std::string NotADirectory(const std::string& option, const std::string& dir) {
  if (dir.empty()) return option + " needs a directory";
  // Opened, not stat'ed by name: a directory deeper than a path can name
  // in one call is still one.
  const int fd = OpenAnyLength(dir, O_PATH | O_CLOEXEC);
  if (fd < 0) return option + ": cannot use '" + dir + "': " + std::strerror(errno);
  struct stat st {};
  const bool isDir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (!isDir) return option + ": '" + dir + "' is not a directory";
  return {};
}

// A size such as "10", "64K" or "2G" (powers of 1024); false when it is
// not one or does not fit in 64 bits.
bool ParseSize(const std::string& text, std::uint64_t& size) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const std::uint64_t d = static_cast<std::uint64_t>(text[digits] - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return false;
  int shift = 0;
  if (digits < text.size()) {
    if (digits + 1 != text.size()) return false;
    switch (text[digits]) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: return false;
    }
  }
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  size = value << shift;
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
    err << "twinsift-cli: " << RemovedTotals(Summarize(report, request.Recycle)) << "\n";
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


int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool stderrIsTerminal,
           const CancelFlag* cancel, const Clock& clock) {
  SearchOptions options;
  options.PromptLog = false;
  // A terminal user looks for copies: name groups (whose contents differ)
  // and the empty-file group only on request.
  options.IdenticalFilename = false;
  options.ZeroLength = false;
  SearchScope scope;
  scope.Cancel = cancel;
  scope.Store.Mode = StoreMode::ReadWrite;
  bool clearStore = false;
  DisposalRequest request;
  std::string format = "paths";
  bool quiet = false;
  bool remove = false;
  bool dryRun = false;
  bool permanent = false;
  bool minGiven = false, maxGiven = false;
  bool verbose = false;
  bool noContentGiven = false, namesGiven = false;
  std::string systemDirectory = PosixFileOps::kDefaultSystemDirectory;
  bool optionsEnded = false;
  std::vector<std::string> directories;
  auto usageError = [&](const std::string& what) {
    err << "twinsift-cli: " << what << "\n" << kUsage;
    return kUsageStatus;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      directories.push_back(arg);
      continue;
    }
    // An option that takes a value, as "--name VALUE" or "--name=VALUE".
    std::string value;
    auto takes = [&](const char* name) {
      const std::string n = name;
      if (arg == n) {
        if (i + 1 >= argc) throw std::invalid_argument(n + " needs a value");
        value = argv[++i];
        return true;
      }
      if (arg.rfind(n + "=", 0) == 0) {
        value = arg.substr(n.size() + 1);
        return true;
      }
      return false;
    };
    try {
      if (arg == "--") {
        optionsEnded = true;
      } else if (arg == "--content") {
        options.IdenticalContent = true;
      } else if (arg == "--no-content") {
        options.IdenticalContent = false;
        noContentGiven = true;
      } else if (arg == "--names") {
        options.IdenticalFilename = true;
        namesGiven = true;
      } else if (arg == "--no-names") {
        options.IdenticalFilename = false;
      } else if (arg == "--zero-length") {
        options.ZeroLength = true;
      } else if (arg == "--no-zero-length") {
        options.ZeroLength = false;
      } else if (arg == "--quiet" || arg == "-q") {
        quiet = true;
      } else if (arg == "--verbose" || arg == "-v") {
        verbose = true;
      } else if (arg == "--folders") {
        scope.Folders = FolderSearch::Identical;
      } else if (arg.rfind("--folders=", 0) == 0) {
        const std::string kind = arg.substr(10);
        if (kind == "identical") {
          scope.Folders = FolderSearch::Identical;
        } else if (kind == "contained") {
          scope.Folders = FolderSearch::Contained;
        } else {
          return usageError("--folders: unknown kind '" + kind + "' (identical or contained)");
        }
      } else if (arg.rfind("--cache=", 0) == 0) {
        const std::string mode = arg.substr(8);
        if (mode == "no") {
          scope.Store.Mode = StoreMode::Off;
        } else if (mode == "read-only") {
          scope.Store.Mode = StoreMode::ReadOnly;
        } else if (mode == "read-write") {
          scope.Store.Mode = StoreMode::ReadWrite;
        } else {
          return usageError("--cache: unknown use '" + mode + "' (no, read-only or read-write)");
        }
      } else if (takes("--cache-file")) {
        if (value.empty()) return usageError("--cache-file needs a file");
        scope.Store.File = value;
      } else if (arg == "--cache-clear") {
        clearStore = true;
      } else if (arg == "--unique") {
        scope.Unique = true;
      } else if (takes("--reference")) {
        if (const std::string why = NotADirectory("--reference", value); !why.empty()) return usageError(why);
        scope.Reference.push_back(value);
      } else if (takes("--format")) {
        format = value;
        if (format != "paths" && format != "paths0" && format != "json" && format != "log") {
          return usageError("--format: unknown format '" + format + "' (paths, paths0, json or log)");
        }
      } else if (arg == "--delete") {
        remove = true;
      } else if (arg == "--permanent") {
        permanent = true;
      } else if (arg == "--dry-run") {
        dryRun = true;
      } else if (arg == kActOnPicturesOption) {
        request.ActOnSimilarPictures = true;
      } else if (takes("--link")) {
        if (value == "hard") {
          request.Link = LinkKind::Hard;
        } else if (value == "reflink") {
          request.Link = LinkKind::Reflink;
        } else {
          return usageError("--link: unknown kind of link '" + value + "' (hard or reflink)");
        }
      } else if (takes("--keep")) {
        if (value == "newest") {
          request.Keep.Rule = KeepRule::Newest;
        } else if (value == "oldest") {
          request.Keep.Rule = KeepRule::Oldest;
        } else if (value == "first") {
          request.Keep.Rule = KeepRule::First;
        } else {
          return usageError("--keep: unknown rule '" + value + "' (newest, oldest or first)");
        }
      } else if (takes("--protect")) {
        // A mistyped directory would otherwise protect nothing, silently.
        if (const std::string why = NotADirectory("--protect", value); !why.empty()) return usageError(why);
        request.Keep.Protected.push_back(value);
      } else if (takes("--exclude")) {
        if (value.empty()) return usageError("--exclude needs a pattern");
        scope.Exclude.push_back(value);
      } else if (takes("--min-size")) {
        if (!ParseSize(value, scope.MinSize)) return usageError("--min-size: bad size '" + value + "'");
        minGiven = true;
      } else if (takes("--max-size")) {
        if (!ParseSize(value, scope.MaxSize)) return usageError("--max-size: bad size '" + value + "'");
        maxGiven = true;
      } else if (arg == "--one-file-system") {
        scope.OneFileSystem = true;
      } else if (takes("--system-dir")) {
        if (const std::string why = NotADirectory("--system-dir", value); !why.empty()) return usageError(why);
        systemDirectory = value;
      } else if (arg == "--help" || arg == "-h") {
        out << kUsage;
        return OutputFailed(out, err) ? kUsageStatus : 0;
      } else if (arg == "--version") {
        out << "twinsift-cli 1.0\n";
        return OutputFailed(out, err) ? kUsageStatus : 0;
      } else {
        return usageError("unknown option '" + arg + "'");
      }
    } catch (const std::invalid_argument& e) {
      return usageError(e.what());
    }
  }
  if (remove && request.Link != LinkKind::None) return usageError("--delete and --link exclude each other");
  if (permanent && request.Link != LinkKind::None) return usageError("--permanent goes with --delete, not --link");
  if (permanent && !remove) return usageError("--permanent goes with --delete");
  if (dryRun && !remove && request.Link == LinkKind::None) return usageError("--dry-run goes with --delete or --link");
  if (request.ActOnSimilarPictures && !remove && request.Link == LinkKind::None) {
    return usageError(std::string(kActOnPicturesOption) + " goes with --delete or --link");
  }
  if (minGiven && maxGiven && scope.MinSize > scope.MaxSize) {
    return usageError("--min-size is larger than --max-size");
  }
  request.Recycle = !permanent;
  const bool folders = scope.Folders != FolderSearch::Off;
  if (folders) {
    if (request.Link != LinkKind::None) return usageError("--link does not go with --folders: folders are removed whole");
    if (noContentGiven) return usageError("--folders compares contents: it does not go with --no-content");
    if (scope.Unique) return usageError("--unique does not go with --folders");
    // A name group's removals could take the copy outside the folders
    // that a folder's removal counts on.
    if (namesGiven && remove) return usageError("--names does not go with --folders and --delete");
    options.IdenticalContent = true;
  }
  if (scope.Unique) {
    if (remove || request.Link != LinkKind::None) return usageError("--unique lists files; it removes nothing");
    if (noContentGiven || namesGiven) return usageError("--unique compares contents: it does not go with --names or --no-content");
  }
  if (verbose && !folders) return usageError("--verbose goes with --folders");

  if (clearStore) {
    std::string why;
    if (!ContentStore::Clear(scope.Store, why)) {
      err << "twinsift-cli: cannot clear the store of what was read: " << why << "\n";
      if (directories.empty()) return 1;
    }
    if (directories.empty()) return 0;
  }

  // Each argument stands as an entry of the search directory list.
  for (std::string& d : directories) {
    if (d.empty() || d.back() != '/') d += '/';
  }
  // A reference directory is searched too; its files are kept as a
  // protected folder's are.
  if (!directories.empty()) {
    for (std::string ref : scope.Reference) {
      if (ref.empty() || ref.back() != '/') ref += '/';
      if (std::find(directories.begin(), directories.end(), ref) == directories.end()) directories.push_back(ref);
      request.Keep.Protected.push_back(ref);
    }
  }
  request.Keep.SearchDirectories = directories;

  PrintedMessages messages(err);
  NullProgressSink silent;
  // The line fits the terminal's width, one column spare (a full line
  // would wrap on some terminals).
  std::size_t width = 79;
  struct winsize size {};
  if (stderrIsTerminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) {
    width = size.ws_col - 1u;
  }
  TerminalProgress terminal(err, std::chrono::steady_clock::now, width);
  ProgressSink& progress = (stderrIsTerminal && !quiet) ? static_cast<ProgressSink&>(terminal) : silent;
  SearchResult result = RunSearch(directories, options, scope, RealFileSystem(), progress, messages, clock);
  if (result.Refused) return kUsageStatus;
  if (result.Cancelled) return kInterruptedStatus;

  // Not a reason to fail: the search read what it could not remember.
  if (!result.StoreWarning.empty()) err << "twinsift-cli: warning: " << result.StoreWarning << "\n";

  for (const std::string& dir : result.UnlistableDirectories) {
    err << "twinsift-cli: warning: cannot list directory '" << dir << "'\n";
  }
  for (const std::string& dir : result.PassedOverDirectories) {
    err << "twinsift-cli: warning: passed over '" << dir
        << "': it holds no user files (a system pseudo file system or a trash folder)\n";
  }
  for (const SearchResult::UnreadFile& f : result.UnreadableFiles) {
    err << "twinsift-cli: warning: cannot read '" << f.FullName << "' (" << f.Reason << ")\n";
  }
  int status = result.UnlistableDirectories.empty() && result.PassedOverDirectories.empty() &&
                       result.UnreadableFiles.empty()
                   ? 0
                   : 1;

  if (verbose) {
    for (const FolderNote& n : result.Folders.Notes) {
      err << "twinsift-cli: not listed: " << n.Folder << " (" << n.Reason << ")\n";
    }
  }
  const std::int64_t utcOffset = UtcOffsetAt(static_cast<std::int64_t>(std::time(nullptr)));
  Listing listing;
  listing.Groups = &result.Groups;
  if (folders) listing.Folders = &result.Folders.Groups;
  if (scope.Unique) listing.Unique = &result.Unique;

  PosixFileOps files(systemDirectory);
  request.Keep.Pictures = &result.Pictures;
  if (!remove && request.Link == LinkKind::None) {
    ChooseKeepers(result.Groups, files, request.Keep);
    if (folders) PlanFolderDisposal(result.Folders, request, files);  // orders each group: kept folder first
    WriteListing(out, format, listing, utcOffset);
    if (OutputFailed(out, err)) return kUsageStatus;
    return IsCancelled(cancel) ? kInterruptedStatus : status;
  }

  DesktopTrash trash;
  const DisposalPlan plan = PlanDisposal(result.Groups, request, files, &trash);
  const FolderPlan folderPlan = PlanFolderDisposal(result.Folders, request, files, &trash);
  if (dryRun) {
    listing.FileFates = FatesOf(plan);
    for (const FolderPlan::Group& g : folderPlan.Groups) listing.FolderFates.push_back(g.Members);
    WriteListing(out, format, listing, utcOffset);
    if (OutputFailed(out, err)) return kUsageStatus;
    if (!folders || !result.Groups.empty()) WriteDryRunSummary(err, plan);
    if (folders) WriteFolderDryRunSummary(err, folderPlan);
    return IsCancelled(cancel) ? kInterruptedStatus : status;
  }
  WriteListing(out, format, listing, utcOffset);
  // The listing names what is about to go; unless all of it reached the
  // reader (a full disk, a closed pipe), nothing is touched.
  if (OutputFailed(out, err)) return kUsageStatus;
  const DisposalReport report = CarryOutPlan(plan, files, trash, cancel, folders ? &folderPlan : nullptr);
  const bool fileReport = !folders || !result.Groups.empty();
  if (fileReport && !WriteReport(err, plan, report)) status = 1;
  if (folders && !WriteFolderReport(err, folderPlan, report, !fileReport)) status = 1;
  return report.Cancelled || IsCancelled(cancel) ? kInterruptedStatus : status;
}

}  // namespace twinsift
