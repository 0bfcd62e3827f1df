#include "CliApp.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Disposal.h"
#include "FileOps.h"
#include "SearchRun.h"
#include "Utf8.h"
#include "Trash.h"

namespace twinsift {
namespace {

constexpr const char* kUsage =
    "Usage: twinsift-cli [OPTIONS] DIR...\n"
    "Finds duplicate files under the given directories and lists them in groups,\n"
    "the file to keep first in each group. Removes nothing unless --delete is given.\n"
    "\n"
    "  --content, --no-content          files with identical content (default: on)\n"
    "  --names, --no-names              files with identical names (default: on)\n"
    "  --zero-length, --no-zero-length  all empty files as one group (default: off)\n"
    "  --format paths|json|log          output format (default: paths)\n"
    "  --delete                         move every file but each group's first to the trash\n"
    "  --permanent                      with --delete: remove them for good instead\n"
    "  --system-dir DIR                 a copy under DIR is the one to keep (default: /usr)\n"
    "  --quiet                          no progress on standard error\n"
    "  --help                           show this help and exit\n"
    "  --version                        show the version and exit\n";

// Draws the stage and detail on one overwritten terminal line, at most ten
// times a second.
class TerminalProgress : public ProgressSink {
 public:
  explicit TerminalProgress(std::ostream& err) : err_(err) {}
  void open() override {}
  void setStage(const std::string& text) override {
    stage_ = text;
    detail_.clear();
    force_ = true;
  }
  void setDetail(const std::string& text) override { detail_ = text; }
  void refresh() override {
    const auto now = std::chrono::steady_clock::now();
    if (!force_ && now - last_ < std::chrono::milliseconds(100)) return;
    force_ = false;
    last_ = now;
    std::string line = stage_;
    if (!detail_.empty()) line += ": " + detail_;
    if (line.size() > 78) line = line.substr(0, 37) + "..." + line.substr(line.size() - 38);
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    err_ << "\r\x1b[K" << line << std::flush;
    drawn_ = true;
  }
  void close() override {
    if (drawn_) err_ << "\r\x1b[K" << std::flush;
    drawn_ = false;
  }
  bool wantsDetail() override {
    return std::chrono::steady_clock::now() - last_ >= std::chrono::milliseconds(100);
  }

 private:
  std::ostream& err_;
  std::string stage_, detail_;
  std::chrono::steady_clock::time_point last_{};
  bool force_ = false;
  bool drawn_ = false;
};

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

void WriteJson(std::ostream& out, const GroupList& groups) {
  out << "{\"groups\": [";
  bool firstGroup = true;
  for (const DuplicateGroup& g : groups) {
    out << (firstGroup ? "\n  " : ",\n  ") << "{\"kind\": \"" << KindName(g.Kind) << "\", \"files\": [";
    firstGroup = false;
    bool firstFile = true;
    for (const TFileEntry& e : g.Members) {
      const CivilTime t = CivilFromDate(e.Date);
      char date[64];
      std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                    t.minute, t.second);
      out << (firstFile ? "\n    " : ",\n    ") << "{\"path\": \"";
      firstFile = false;
      WriteJsonString(out, e.Path());
      out << "\", \"name\": \"";
      WriteJsonString(out, e.Name());
      out << "\", \"size\": " << e.Size << ", \"date\": \"" << date << "\", \"checksum\": " << e.Checksum
          << "}";
    }
    out << "\n  ]}";
  }
  out << (groups.empty() ? "]}\n" : "\n]}\n");
}

void WriteLog(std::ostream& out, const GroupList& groups) {
  for (const std::string& line : ReviewLogLines(groups, UserDateTimeSeparators())) out << line << "\n";
}

void WritePaths(std::ostream& out, const GroupList& groups) {
  bool first = true;
  for (const DuplicateGroup& g : groups) {
    if (!first) out << "\n";
    first = false;
    for (const TFileEntry& e : g.Members) out << e.Path() << e.Name() << "\n";
  }
}

}  // namespace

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

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           bool stderrIsTerminal) {
  SearchOptions options;
  options.PromptLog = false;
  std::string format = "paths";
  bool quiet = false;
  bool remove = false;
  std::string systemDirectory = PosixFileOps::kDefaultSystemDirectory;
  bool optionsEnded = false;
  std::vector<std::string> directories;
  auto usageError = [&](const std::string& what) {
    err << "twinsift-cli: " << what << "\n" << kUsage;
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      directories.push_back(arg);
      continue;
    }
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
    } else if (arg == "--format" || arg.rfind("--format=", 0) == 0) {
      if (arg == "--format") {
        if (i + 1 >= argc) return usageError("--format needs a value");
        format = argv[++i];
      } else {
        format = arg.substr(9);
      }
      if (format != "paths" && format != "json" && format != "log") {
        return usageError("unknown format '" + format + "'");
      }
    } else if (arg == "--delete") {
      remove = true;
    } else if (arg == "--permanent") {
      options.Recycle = false;
    } else if (arg == "--system-dir" || arg.rfind("--system-dir=", 0) == 0) {
      if (arg == "--system-dir") {
        if (i + 1 >= argc) return usageError("--system-dir needs a value");
        systemDirectory = argv[++i];
      } else {
        systemDirectory = arg.substr(13);
      }
    } else if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    } else if (arg == "--version") {
      out << "twinsift-cli 1.0\n";
      return 0;
    } else {
      return usageError("unknown option '" + arg + "'");
    }
  }

  // Each argument stands as an entry of the search directory list.
  for (std::string& d : directories) {
    if (d.empty() || d.back() != '/') d += '/';
  }

  PrintedMessages messages(err);
  NullProgressSink silent;
  TerminalProgress terminal(err);
  ProgressSink& progress = (stderrIsTerminal && !quiet) ? static_cast<ProgressSink&>(terminal) : silent;
  SearchResult result = RunSearch(directories, options, RealFileSystem(), progress, messages);
  if (result.Refused) return 2;

  for (const std::string& dir : result.UnlistableDirectories) {
    err << "twinsift-cli: warning: cannot list directory '" << dir << "'\n";
  }
  for (const std::string& dir : result.PassedOverDirectories) {
    err << "twinsift-cli: warning: passed over '" << dir
        << "': it holds no user files (a system pseudo file system or a trash folder)\n";
  }

  PosixFileOps files(systemDirectory);
  ChooseKeepers(result.Groups, files);
  if (format == "json") {
    WriteJson(out, result.Groups);
  } else if (format == "log") {
    WriteLog(out, result.Groups);
  } else {
    WritePaths(out, result.Groups);
  }
  out.flush();
  int status = result.UnlistableDirectories.empty() && result.PassedOverDirectories.empty() ? 0 : 1;
  if (!remove) return status;

  DesktopTrash trash;
  const DisposalReport report = ProcessDuplicateGroups(result.Groups, options, nullptr, messages, files, trash);
  const char* files1 = report.Removed == 1 ? " file" : " files";
  if (options.Recycle) {
    err << "twinsift-cli: moved " << report.Removed << files1 << " (" << report.BytesRemoved
        << (report.BytesRemoved == 1 ? " byte" : " bytes") << ") to the trash\n";
  } else {
    err << "twinsift-cli: removed " << report.Removed << files1 << " for good, freeing " << report.BytesFreed
        << (report.BytesFreed == 1 ? " byte\n" : " bytes\n");
  }
  for (const std::string& name : report.KeptForOtherGroup) {
    err << "twinsift-cli: kept (another group keeps it): " << name << "\n";
  }
  for (const std::string& name : report.KeeperChanged) {
    err << "twinsift-cli: kept (the file kept in its group changed since the search): " << name << "\n";
  }
  for (const std::string& name : report.KeptReadOnly) {
    err << "twinsift-cli: kept (read-only): " << name << "\n";
  }
  for (const std::string& name : report.NotRemoved) {
    err << "twinsift-cli: could not remove: " << name << "\n";
  }
  err.flush();
  if (!report.NotRemoved.empty() || !report.KeeperChanged.empty() || !report.KeptReadOnly.empty()) status = 1;
  return status;
}

}  // namespace twinsift
