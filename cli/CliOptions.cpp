// twinsift-cli's option parser.
//
// Adding an option: add a field for it to CliSettings (CliOptions.h), a row
// to kOptions below (its long name, a short letter or 0, whether it takes
// no value, a value, or an optional value, and the function that applies
// it), and its line to kUsage; then the README's table, the manual page
// (packaging/twinsift-cli.1) and the bash completion
// (packaging/twinsift-cli.bash-completion), which CliDocs tests hold to the
// help. A row's function gets the value (null when none was given; with
// Takes::OptionalValue "--name" gives null and "--name=VALUE" gives VALUE:
// "--name VALUE" leaves VALUE a DIR, as getopt_long does) and returns the
// usage error ("--name: ..."), or an empty string when it took the option.
// A rule that relates the option to others goes in ValidateSettings, which
// runs once every argument is read.
#include "CliOptions.h"

#include "PictureDisposal.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileOps.h"
#include "PathOps.h"
#include "SearchRun.h"
#include "Utf8.h"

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
    "                                   their path: the DIR as typed, then the names\n"
    "                                   below it); repeatable\n"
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
    "Similar pictures:\n"
    "  --similar-pictures[=LEVEL]       also list pictures that show the same image in\n"
    "                                   another size, format or quality; LEVEL strict,\n"
    "                                   normal (default) or loose\n"
    "Which copy stays:\n"
    "  --keep newest|oldest|first       the newest copy (default), the oldest, or the\n"
    "                                   one under the earliest given DIR\n"
    "  --protect DIR                    never remove or replace a file at or below DIR;\n"
    "                                   a group keeps one of its protected files\n"
    "                                   (before one under --system-dir); repeatable\n"
    "  --system-dir DIR                 a copy under DIR is kept before all others\n"
    "                                   but protected ones (default: /usr)\n"
    "What is done:\n"
    "  --format paths|paths0|json|log   output format (default: paths; paths0 ends\n"
    "                                   each name with a NUL byte, for xargs -0);\n"
    "                                   paths and log write names as they are, so a\n"
    "                                   name holding a newline spans two lines: use\n"
    "                                   paths0 or json where names may hold one\n"
    "  --delete                         move every file (with --folders, every folder,\n"
    "                                   file by file)\n"
    "                                   but each group's first to the trash\n"
    "  --permanent                      with --delete: remove them for good instead\n"
    "  --link hard|reflink              replace every file but each content group's first\n"
    "                                   by a hard link to it, or share its data (reflink)\n"
    "  --dry-run                        with --delete or --link: list what would become of\n"
    "                                   each file, and change nothing\n"
    "  --act-on-similar-pictures        with --similar-pictures and --delete or\n"
    "                                   --link: act on groups of similar pictures\n"
    "                                   too (their files differ; without it they\n"
    "                                   are left whole); each keeps\n"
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
    "                                   ~/.cache/twinsift/contents.db); a file that\n"
    "                                   is no store of Twinsift's is left as it is\n"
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

// Empty when `dir` names a directory (links followed), else why not, for
// a usage error naming `option`. Only existence is checked here; where the
// directory really lies is resolved by the keeper rules.
std::string NotADirectory(const std::string& option, const char* value) {
  const std::string dir = value;
  if (dir.empty()) return option + " needs a directory";
  // Opened, not stat'ed by name: a directory deeper than a path can name
  // in one call is still one.
  const int fd = OpenAnyLength(dir, O_PATH | O_CLOEXEC);
  if (fd < 0) return option + ": cannot use '" + ShownArgument(dir, 4096) + "': " + std::strerror(errno);
  struct stat st {};
  const bool isDir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (!isDir) return option + ": '" + ShownArgument(dir, 4096) + "' is not a directory";
  return {};
}

// The usage error for a value that is none of `choices` ("a, b or c").
std::string Unknown(const char* option, const char* what, const char* value, const char* choices) {
  return std::string(option) + ": unknown " + what + " '" + ShownArgument(value) + "' (" + choices + ")";
}

enum class Takes { Nothing, Value, OptionalValue };

struct CliOption {
  const char* Name;  // without the leading "--"
  char Short;        // 0: none
  Takes Argument;
  // Applies the option; `value` is null when none was given. The usage
  // error, or empty.
  std::string (*Apply)(CliSettings& s, const char* value);
};

using S = CliSettings;
using V = const char*;

// Every option, in the order of the help.
const CliOption kOptions[] = {
    // What is looked for.
    {"content", 0, Takes::Nothing, [](S& s, V) -> std::string { s.Options.IdenticalContent = true; return {}; }},
    {"no-content", 0, Takes::Nothing,
     [](S& s, V) -> std::string {
       s.Options.IdenticalContent = false;
       s.NoContentGiven = true;
       return {};
     }},
    {"names", 0, Takes::Nothing,
     [](S& s, V) -> std::string {
       s.Options.IdenticalFilename = true;
       s.NamesGiven = true;
       return {};
     }},
    {"no-names", 0, Takes::Nothing, [](S& s, V) -> std::string { s.Options.IdenticalFilename = false; return {}; }},
    {"zero-length", 0, Takes::Nothing, [](S& s, V) -> std::string { s.Options.ZeroLength = true; return {}; }},
    {"no-zero-length", 0, Takes::Nothing, [](S& s, V) -> std::string { s.Options.ZeroLength = false; return {}; }},
    // What is searched.
    {"exclude", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       if (*v == '\0') return "--exclude needs a pattern";
       s.Scope.Exclude.push_back(v);
       return {};
     }},
    {"min-size", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       if (!ParseSize(v, s.Scope.MinSize)) return "--min-size: bad size '" + ShownArgument(v) + "'";
       s.MinSizeGiven = true;
       return {};
     }},
    {"max-size", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       if (!ParseSize(v, s.Scope.MaxSize)) return "--max-size: bad size '" + ShownArgument(v) + "'";
       s.MaxSizeGiven = true;
       return {};
     }},
    {"one-file-system", 0, Takes::Nothing, [](S& s, V) -> std::string { s.Scope.OneFileSystem = true; return {}; }},
    {"reference", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       if (std::string why = NotADirectory("--reference", v); !why.empty()) return why;
       s.Scope.Reference.push_back(v);
       return {};
     }},
    // Whole folders and files without a copy.
    {"folders", 0, Takes::OptionalValue,
     [](S& s, V v) -> std::string {
       const std::string kind = v ? v : "identical";
       if (kind == "identical") {
         s.Scope.Folders = FolderSearch::Identical;
       } else if (kind == "contained") {
         s.Scope.Folders = FolderSearch::Contained;
       } else {
         return Unknown("--folders", "kind", v, "identical or contained");
       }
       return {};
     }},
    {"unique", 0, Takes::Nothing, [](S& s, V) -> std::string { s.Scope.Unique = true; return {}; }},
    {"similar-pictures", 0, Takes::OptionalValue,
     [](S& s, V v) -> std::string {
       PictureLevel level = PictureLevel::Normal;
       if (v && !ParsePictureLevel(v, level)) return Unknown("--similar-pictures", "level", v, "strict, normal or loose");
       s.Scope.Pictures = level;
       return {};
     }},
    // Which copy stays.
    {"keep", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       const std::string rule = v;
       if (rule == "newest") {
         s.Request.Keep.Rule = KeepRule::Newest;
       } else if (rule == "oldest") {
         s.Request.Keep.Rule = KeepRule::Oldest;
       } else if (rule == "first") {
         s.Request.Keep.Rule = KeepRule::First;
       } else {
         return Unknown("--keep", "rule", v, "newest, oldest or first");
       }
       return {};
     }},
    {"protect", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       // A mistyped directory would otherwise protect nothing, silently.
       if (std::string why = NotADirectory("--protect", v); !why.empty()) return why;
       s.Request.Keep.Protected.push_back(v);
       return {};
     }},
    {"system-dir", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       if (std::string why = NotADirectory("--system-dir", v); !why.empty()) return why;
       s.SystemDirectory = v;
       return {};
     }},
    // What is done.
    {"format", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       const std::string format = v;
       if (format != "paths" && format != "paths0" && format != "json" && format != "log") {
         return Unknown("--format", "format", v, "paths, paths0, json or log");
       }
       s.Format = format;
       return {};
     }},
    {"delete", 0, Takes::Nothing, [](S& s, V) -> std::string { s.Remove = true; return {}; }},
    {"permanent", 0, Takes::Nothing, [](S& s, V) -> std::string { s.Permanent = true; return {}; }},
    {"link", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       const std::string kind = v;
       if (kind == "hard") {
         s.Request.Link = LinkKind::Hard;
       } else if (kind == "reflink") {
         s.Request.Link = LinkKind::Reflink;
       } else {
         return Unknown("--link", "kind of link", v, "hard or reflink");
       }
       return {};
     }},
    {"dry-run", 0, Takes::Nothing, [](S& s, V) -> std::string { s.DryRun = true; return {}; }},
    {"act-on-similar-pictures", 0, Takes::Nothing,
     [](S& s, V) -> std::string { s.Request.ActOnSimilarPictures = true; return {}; }},
    // What is remembered.
    {"cache", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       const std::string mode = v;
       if (mode == "no") {
         s.Scope.Store.Mode = StoreMode::Off;
       } else if (mode == "read-only") {
         s.Scope.Store.Mode = StoreMode::ReadOnly;
       } else if (mode == "read-write") {
         s.Scope.Store.Mode = StoreMode::ReadWrite;
       } else {
         return Unknown("--cache", "use", v, "no, read-only or read-write");
       }
       return {};
     }},
    {"cache-file", 0, Takes::Value,
     [](S& s, V v) -> std::string {
       if (*v == '\0') return "--cache-file needs a file";
       s.Scope.Store.File = v;
       return {};
     }},
    {"cache-clear", 0, Takes::Nothing, [](S& s, V) -> std::string { s.ClearStore = true; return {}; }},
    {"quiet", 'q', Takes::Nothing, [](S& s, V) -> std::string { s.Quiet = true; return {}; }},
    {"verbose", 'v', Takes::Nothing, [](S& s, V) -> std::string { s.Verbose = true; return {}; }},
    // --help and --version end the reading: Parse answers them itself.
    {"help", 'h', Takes::Nothing, nullptr},
    {"version", 0, Takes::Nothing, nullptr},
};

constexpr int kCount = static_cast<int>(std::size(kOptions));
// getopt_long's code for the long option at index i is kFirstCode + i,
// past every short option's letter; 1 is a DIR (optstring starts with
// "-", so DIRs come back in order, whatever POSIXLY_CORRECT says).
constexpr int kFirstCode = 256;

const CliOption* OptionOfCode(int code) {
  if (code >= kFirstCode && code < kFirstCode + kCount) return &kOptions[code - kFirstCode];
  for (const CliOption& o : kOptions) {
    if (o.Short != 0 && o.Short == code) return &o;
  }
  return nullptr;
}

// How `o` was written, for a message: "--name", or "-x" for its letter.
std::string Spelled(const CliOption& o, int code) {
  if (code < kFirstCode && o.Short != 0) return std::string("-") + o.Short;
  return std::string("--") + o.Name;
}

// The message for an argument getopt_long did not take (`code` is '?' or
// ':'); `arg` is the argument it was reading.
std::string Rejected(int code, int optionCode, std::string_view arg) {
  const CliOption* o = OptionOfCode(optionCode);
  if (code == ':' && o != nullptr) return Spelled(*o, optionCode) + " needs a value";
  if (o != nullptr) return Spelled(*o, optionCode) + " takes no value";
  if (optionCode > 0 && optionCode < kFirstCode) {
    return "unknown option '-" + ShownArgument(std::string(1, static_cast<char>(optionCode))) + "'";
  }
  // A long name: unknown, or the start of several.
  std::string_view name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 0);
  name = name.substr(0, name.find('='));
  std::vector<std::string> matches;
  for (const CliOption& c : kOptions) {
    if (!name.empty() && std::string_view(c.Name).rfind(name, 0) == 0) matches.push_back(std::string("--") + c.Name);
  }
  if (matches.size() > 1) {
    std::string all;
    for (const std::string& m : matches) all += (all.empty() ? "" : ", ") + m;
    return "option '--" + ShownArgument(name) + "' is ambiguous (" + all + ")";
  }
  return "unknown option '" + ShownArgument(arg) + "'";
}

}  // namespace

CliSettings::CliSettings() : SystemDirectory(PosixFileOps::kDefaultSystemDirectory) {
  Options.PromptLog = false;
  // A terminal user looks for copies: name groups (whose contents differ)
  // and the empty-file group only on request.
  Options.IdenticalFilename = false;
  Options.ZeroLength = false;
  Scope.Store.Mode = StoreMode::ReadWrite;
}

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, CliSettings& settings) {
  std::vector<option> longOptions;
  std::string shortOptions = "-:";  // DIRs in order; ':' for a missing value
  for (int i = 0; i < kCount; ++i) {
    const CliOption& o = kOptions[i];
    const int has = o.Argument == Takes::Nothing ? no_argument
                    : o.Argument == Takes::Value ? required_argument
                                                 : optional_argument;
    longOptions.push_back({o.Name, has, nullptr, kFirstCode + i});
    if (o.Short != 0) {
      shortOptions += o.Short;
      if (o.Argument != Takes::Nothing) shortOptions += o.Argument == Takes::Value ? ":" : "::";
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // getopt_long may reorder the array it reads; it reads a copy. The
  // strings themselves are never written.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);

  ParsedCommandLine parsed;
  opterr = 0;
  optind = 0;  // starts glibc's reading afresh
  for (;;) {
    const int before = optind == 0 ? 1 : optind;
    const int code = getopt_long(argc, args.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (code == -1) break;
    if (code == 1) {
      settings.Directories.push_back(optarg);
      continue;
    }
    if (code == '?' || code == ':') {
      // The argument read: the one optind passed, or the one it is in
      // (letters run together).
      const int at = optind > before ? optind - 1 : before;
      parsed.What = ParsedCommandLine::Outcome::UsageError;
      parsed.Error = Rejected(code, optopt, at < argc ? argv[at] : "");
      return parsed;
    }
    const CliOption* o = OptionOfCode(code);
    if (o == nullptr) continue;  // not reached: every code is the table's
    if (o->Apply == nullptr) {
      parsed.What = std::string_view(o->Name) == "help" ? ParsedCommandLine::Outcome::Help
                                                        : ParsedCommandLine::Outcome::Version;
      return parsed;
    }
    if (std::string error = o->Apply(settings, optarg); !error.empty()) {
      parsed.What = ParsedCommandLine::Outcome::UsageError;
      parsed.Error = std::move(error);
      return parsed;
    }
  }
  // Whatever follows "--" is a DIR.
  for (int i = optind; i < argc; ++i) settings.Directories.push_back(argv[i]);
  return parsed;
}

std::string ValidateSettings(CliSettings& s) {
  DisposalRequest& request = s.Request;
  if (s.Remove && request.Link != LinkKind::None) return "--delete and --link exclude each other";
  if (s.Permanent && request.Link != LinkKind::None) return "--permanent goes with --delete, not --link";
  if (s.Permanent && !s.Remove) return "--permanent goes with --delete";
  if (s.DryRun && !s.changesFiles()) return "--dry-run goes with --delete or --link";
  if (s.Request.ActOnSimilarPictures && !s.changesFiles()) {
    return std::string(kActOnPicturesOption) + " goes with --delete or --link";
  }
  // Members of a similar-pictures group hold other bytes than the one
  // kept: only a search for them can be asked to act on them.
  if (s.Request.ActOnSimilarPictures && !s.Scope.Pictures) {
    return std::string(kActOnPicturesOption) + " goes with --similar-pictures";
  }
  if (s.MinSizeGiven && s.MaxSizeGiven && s.Scope.MinSize > s.Scope.MaxSize) {
    return "--min-size is larger than --max-size";
  }
  request.Recycle = !s.Permanent;
  if (s.folders()) {
    if (request.Link != LinkKind::None) return "--link does not go with --folders: folders are removed whole";
    if (s.NoContentGiven) return "--folders compares contents: it does not go with --no-content";
    if (s.Scope.Unique) return "--unique does not go with --folders";
    // A name group's removals could take the copy outside the folders
    // that a folder's removal counts on.
    if (s.NamesGiven && s.Remove) return "--names does not go with --folders and --delete";
    s.Options.IdenticalContent = true;
  }
  if (s.Scope.Unique) {
    if (s.changesFiles()) return "--unique lists files; it removes nothing";
    if (s.NoContentGiven || s.NamesGiven) return "--unique compares contents: it does not go with --names or --no-content";
  }
  if (s.Scope.Pictures) {
    if (s.Scope.Unique) return "--similar-pictures does not go with --unique";
  }
  if (s.Verbose && !s.folders()) return "--verbose goes with --folders";
  // An empty argument would be taken as the root: a script's unset
  // variable must not widen the search to the whole system.
  for (const std::string& d : s.Directories) {
    if (d.empty()) return "an empty DIR names no directory (nothing was searched)";
  }
  if (s.Directories.empty() && !s.ClearStore) return kNoDirectoriesText;
  return {};
}

std::string_view UsageText() { return kUsage; }

std::vector<std::string> LongOptionNames() {
  std::vector<std::string> names;
  for (const CliOption& o : kOptions) names.push_back(std::string("--") + o.Name);
  return names;
}

std::string ShownArgument(std::string_view arg, std::size_t limit) {
  std::size_t end = 0;
  while (end < arg.size()) {
    const std::size_t len = std::max<std::size_t>(1, Utf8SequenceLength(arg, end));
    if (end + len > limit) break;
    end += len;
  }
  std::string shown = EscapedForDisplay(arg.substr(0, end));
  if (end < arg.size()) shown += "...";
  return shown;
}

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

}  // namespace twinsift
