#include "CliApp.h"

#include <cerrno>
#include <chrono>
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
#include "FileOps.h"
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
    "Which copy stays:\n"
    "  --keep newest|oldest|first       the newest copy (default), the oldest, or the\n"
    "                                   one under the earliest given DIR\n"
    "  --protect DIR                    never remove or replace a file at or below DIR;\n"
    "                                   a group keeps one of its protected files; repeatable\n"
    "  --system-dir DIR                 a copy under DIR is kept before all (default: /usr)\n"
    "What is done:\n"
    "  --format paths|json|log          output format (default: paths)\n"
    "  --delete                         move every file but each group's first to the trash\n"
    "  --permanent                      with --delete: remove them for good instead\n"
    "  --link hard|reflink              replace every file but each content group's first\n"
    "                                   by a hard link to it, or share its data (reflink)\n"
    "  --dry-run                        with --delete or --link: list what would become of\n"
    "                                   each file, and change nothing\n"
    "  --quiet                          no progress on standard error\n"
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

const char* KindName(GroupKind kind) {
  switch (kind) {
    case GroupKind::ZeroLength: return "zero-length";
    case GroupKind::Content: return "content";
    case GroupKind::Name: return "name";
  }
  return "content";
}

// The fate planned for each member, by group and member index; empty
// when nothing is planned (a plain listing).
using Fates = std::vector<std::vector<PlannedMember>>;

Fates FatesOf(const DisposalPlan& plan) {
  Fates fates;
  for (const PlannedGroup& g : plan.Groups) fates.push_back(g.Members);
  return fates;
}

const char* LabelOf(const Fates& fates, std::size_t group, std::size_t member) {
  if (member == 0 || group >= fates.size() || member >= fates[group].size()) return FateLabel(Fate::Keep);
  return FateLabel(fates[group][member].What);
}

void WriteJson(std::ostream& out, const GroupList& groups, const Fates& fates) {
  out << "{\"groups\": [";
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const DuplicateGroup& g = groups[gi];
    out << (gi == 0 ? "\n  " : ",\n  ") << "{\"kind\": \"" << KindName(g.Kind) << "\", \"files\": [";
    for (std::size_t i = 0; i < g.Members.size(); ++i) {
      const TFileEntry& e = g.Members[i];
      const CivilTime t = CivilFromDate(e.Date);
      char date[64];
      std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                    t.minute, t.second);
      out << (i == 0 ? "\n    " : ",\n    ") << "{\"path\": \"";
      WriteJsonString(out, e.Path());
      out << "\", \"name\": \"";
      WriteJsonString(out, e.Name());
      out << "\", \"size\": " << e.Size << ", \"date\": \"" << date << "\", \"checksum\": " << e.Checksum
          << ", \"keep\": " << (i == 0 ? "true" : "false");
      if (!fates.empty()) out << ", \"action\": \"" << LabelOf(fates, gi, i) << "\"";
      out << "}";
    }
    out << "\n  ]}";
  }
  out << (groups.empty() ? "]}\n" : "\n]}\n");
}

void WriteLog(std::ostream& out, const GroupList& groups, const Fates& fates) {
  const DateTimeSeparators separators = UserDateTimeSeparators();
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const DuplicateGroup& g = groups[gi];
    for (std::size_t i = 0; i < g.Members.size(); ++i) {
      out << ReviewLogLine(g.Members[i], separators);
      if (!fates.empty()) out << "  " << LabelOf(fates, gi, i);
      out << "\n";
    }
    out << "\n";
  }
}

// One full name a line (with a plan: what becomes of it, a tab, the full
// name); groups split by an empty line.
void WritePaths(std::ostream& out, const GroupList& groups, const Fates& fates) {
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    if (gi != 0) out << "\n";
    const DuplicateGroup& g = groups[gi];
    for (std::size_t i = 0; i < g.Members.size(); ++i) {
      if (!fates.empty()) out << LabelOf(fates, gi, i) << "\t";
      out << g.Members[i].Path() << g.Members[i].Name() << "\n";
    }
  }
}

void WriteGroups(std::ostream& out, const std::string& format, const GroupList& groups, const Fates& fates) {
  if (format == "json") {
    WriteJson(out, groups, fates);
  } else if (format == "log") {
    WriteLog(out, groups, fates);
  } else {
    WritePaths(out, groups, fates);
  }
  out.flush();
}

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

const char* Plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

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
  } else if (request.Recycle) {
    err << "twinsift-cli: moved " << report.Removed << Plural(report.Removed, " file", " files") << " ("
        << report.BytesRemoved << Plural(report.BytesRemoved, " byte", " bytes") << ") to the trash\n";
  } else {
    err << "twinsift-cli: removed " << report.Removed << Plural(report.Removed, " file", " files")
        << " for good, freeing " << report.BytesFreed << Plural(report.BytesFreed, " byte\n", " bytes\n");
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
  for (const std::string& name : report.KeptForOtherGroup) {
    err << "twinsift-cli: kept (another group keeps it): " << name << "\n";
  }
  for (const std::string& name : report.KeeperChanged) {
    err << "twinsift-cli: kept (the file kept in its group changed since the search): " << name << "\n";
  }
  for (const std::string& name : report.KeptReadOnly) {
    err << "twinsift-cli: kept (read-only): " << name << "\n";
  }
  for (std::size_t i = 0; i < report.NotRemoved.size(); ++i) {
    const std::string& why = i < report.NotRemovedReasons.size() ? report.NotRemovedReasons[i] : std::string();
    if (why == kReasonInUse) {
      err << "twinsift-cli: kept (in use): " << report.NotRemoved[i] << "\n";
    } else {
      err << "twinsift-cli: could not remove (" << (why.empty() ? "unknown cause" : why)
          << "): " << report.NotRemoved[i] << "\n";
    }
  }
  for (const std::string& name : report.LeftOver) {
    err << "twinsift-cli: could not remove the temporary name: " << name << "\n";
  }
  for (const DisposalReport::NotDone& n : report.NotReplaced) {
    if (n.Reason == kReasonInUse || n.Reason == kReasonMetadataDiffers) {
      err << "twinsift-cli: kept (" << n.Reason << "): " << n.FullName << "\n";
    } else {
      err << "twinsift-cli: not replaced (" << n.Reason << "): " << n.FullName << "\n";
    }
  }
  if (report.Cancelled) err << "twinsift-cli: interrupted: nothing more was done\n";
  err.flush();
  return report.NotRemoved.empty() && report.KeeperChanged.empty() && report.KeptReadOnly.empty() &&
         report.NotReplaced.empty() && report.LeftOver.empty();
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

void WriteJsonString(std::ostream& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out << "\\\""; break;
        case '\\': out << "\\\\"; break;
        case '\n': out << "\\n"; break;
        case '\t': out << "\\t"; break;
        case '\r': out << "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out << "\\u00" << hex[c >> 4] << hex[c & 15];
          } else {
            out << static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len != 0) {
      out.write(reinterpret_cast<const char*>(p + i), static_cast<std::streamsize>(len));
      i += len;
    } else {
      out << "\\udc" << hex[c >> 4] << hex[c & 15];
      ++i;
    }
  }
}

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool stderrIsTerminal,
           const CancelFlag* cancel) {
  SearchOptions options;
  options.PromptLog = false;
  // A terminal user looks for copies: name groups (whose contents differ)
  // and the empty-file group only on request.
  options.IdenticalFilename = false;
  options.ZeroLength = false;
  SearchScope scope;
  scope.Cancel = cancel;
  DisposalRequest request;
  std::string format = "paths";
  bool quiet = false;
  bool remove = false;
  bool dryRun = false;
  bool permanent = false;
  bool minGiven = false, maxGiven = false;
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
      } else if (arg == "--names") {
        options.IdenticalFilename = true;
      } else if (arg == "--no-names") {
        options.IdenticalFilename = false;
      } else if (arg == "--zero-length") {
        options.ZeroLength = true;
      } else if (arg == "--no-zero-length") {
        options.ZeroLength = false;
      } else if (arg == "--quiet" || arg == "-q") {
        quiet = true;
      } else if (takes("--format")) {
        format = value;
        if (format != "paths" && format != "json" && format != "log") {
          return usageError("--format: unknown format '" + format + "' (paths, json or log)");
        }
      } else if (arg == "--delete") {
        remove = true;
      } else if (arg == "--permanent") {
        permanent = true;
      } else if (arg == "--dry-run") {
        dryRun = true;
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
  if (minGiven && maxGiven && scope.MinSize > scope.MaxSize) {
    return usageError("--min-size is larger than --max-size");
  }
  request.Recycle = !permanent;

  // Each argument stands as an entry of the search directory list.
  for (std::string& d : directories) {
    if (d.empty() || d.back() != '/') d += '/';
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
  SearchResult result = RunSearch(directories, options, scope, RealFileSystem(), progress, messages);
  if (result.Refused) return kUsageStatus;
  if (result.Cancelled) return kInterruptedStatus;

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

  PosixFileOps files(systemDirectory);
  if (!remove && request.Link == LinkKind::None) {
    ChooseKeepers(result.Groups, files, request.Keep);
    WriteGroups(out, format, result.Groups, {});
    if (OutputFailed(out, err)) return kUsageStatus;
    return IsCancelled(cancel) ? kInterruptedStatus : status;
  }

  DesktopTrash trash;
  const DisposalPlan plan = PlanDisposal(result.Groups, request, files, &trash);
  if (dryRun) {
    WriteGroups(out, format, result.Groups, FatesOf(plan));
    if (OutputFailed(out, err)) return kUsageStatus;
    WriteDryRunSummary(err, plan);
    return IsCancelled(cancel) ? kInterruptedStatus : status;
  }
  WriteGroups(out, format, result.Groups, {});
  // The listing names what is about to go; unless all of it reached the
  // reader (a full disk, a closed pipe), nothing is touched.
  if (OutputFailed(out, err)) return kUsageStatus;
  const DisposalReport report = CarryOutPlan(plan, files, trash, cancel);
  if (!WriteReport(err, plan, report)) status = 1;
  return report.Cancelled || IsCancelled(cancel) ? kInterruptedStatus : status;
}

}  // namespace twinsift
