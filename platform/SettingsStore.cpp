#include "SettingsStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "PathOps.h"

namespace twinsift {

namespace {

constexpr char kRoot[] = "HKEY_CURRENT_USER\\";
constexpr char kHeader[] = "Windows Registry Editor Version 5.00";

// Registry key and value names compare without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One logical line of the file: a physical line plus the lines that
// continue it (a value whose data ends in a backslash goes on to the next
// line). `first` and `count` index the physical lines.
struct Entry {
  std::size_t first = 0;
  std::size_t count = 1;
  std::string text;  // the joined text, line ends removed
};

struct Document {
  std::vector<std::string> lines;  // physical lines, each without its "\n"
  bool endsWithNewline = true;
  std::string eol = "\n";          // "\r\n" when the file uses it

  static Document Parse(const std::string& bytes) {
    Document d;
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t nl = bytes.find('\n', start);
      if (nl == std::string::npos) {
        d.lines.push_back(bytes.substr(start));
        d.endsWithNewline = false;
        break;
      }
      d.lines.push_back(bytes.substr(start, nl - start));
      start = nl + 1;
    }
    if (!d.lines.empty() && !d.lines[0].empty() && d.lines[0].back() == '\r') d.eol = "\r\n";
    return d;
  }

  std::string Join() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      if (i + 1 < lines.size() || endsWithNewline) out += '\n';
    }
    return out;
  }

  // A physical line that ends a line of its own text (no "\r").
  std::string Line(std::string_view text) const {
    std::string l(text);
    if (eol == "\r\n") l += '\r';
    return l;
  }
};

bool IsSectionHeader(std::string_view line) {
  line = TrimRight(line);
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// The physical index range [begin, end) of `section`'s body, after its
// header line; nullopt when the file has no such section.
std::optional<std::pair<std::size_t, std::size_t>> FindSection(const Document& d,
                                                                const std::string& section) {
  for (std::size_t i = 0; i < d.lines.size(); ++i) {
    std::string_view line = TrimRight(d.lines[i]);
    if (!IsSectionHeader(line)) continue;
    if (!SameName(line.substr(1, line.size() - 2), section)) continue;
    std::size_t end = i + 1;
    while (end < d.lines.size() && !IsSectionHeader(d.lines[end])) ++end;
    return std::make_pair(i + 1, end);
  }
  return std::nullopt;
}

std::vector<Entry> Entries(const Document& d, std::size_t begin, std::size_t end) {
  std::vector<Entry> out;
  std::size_t i = begin;
  while (i < end) {
    Entry e;
    e.first = i;
    e.count = 0;
    while (i < end) {
      std::string_view part = TrimRight(d.lines[i]);
      ++i;
      ++e.count;
      if (!part.empty() && part.back() == '\\') {
        part.remove_suffix(1);
        e.text.append(part);
        continue;
      }
      e.text.append(part);
      break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Splits `"Name"=data`; false when the line is no value line.
bool SplitValue(std::string_view text, std::string& name, std::string_view& data) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size() || text[i] != '"') return false;
  ++i;
  name.clear();
  for (;; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      name += text[++i];
      continue;
    }
    if (c == '"') break;
    name += c;
  }
  ++i;
  if (i >= text.size() || text[i] != '=') return false;
  data = text.substr(i + 1);
  return true;
}

// The number of "dword:XXXXXXXX"; nullopt for any other data (a string, hex
// data, more than four bytes, stray characters).
std::optional<std::uint32_t> ParseDword(std::string_view data) {
  constexpr std::string_view kPrefix = "dword:";
  if (data.size() < kPrefix.size() || !SameName(data.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  std::string_view digits = TrimRight(data.substr(kPrefix.size()));
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

std::string EscapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string DwordLine(const std::string& name, std::uint32_t value) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) hex[static_cast<std::size_t>(i)] = kHex[value & 0xf];
  return "\"" + EscapeName(name) + "\"=dword:" + hex;
}

// Sets `name` in `section` of `doc` to a dword line: the first line for the
// name is replaced (later ones dropped), or a new line follows the section's
// last value line. False when the section is missing.
bool SetDword(Document& doc, const std::string& section, const std::string& name, std::uint32_t value) {
  auto range = FindSection(doc, section);
  if (!range) return false;
  const std::string line = doc.Line(DwordLine(name, value));

  std::vector<Entry> entries = Entries(doc, range->first, range->second);
  std::vector<std::string> body;
  bool replaced = false;
  std::size_t lastValue = 0;  // body size after the last value line
  for (const Entry& e : entries) {
    std::string entryName;
    std::string_view data;
    bool isValue = SplitValue(e.text, entryName, data);
    if (isValue && SameName(entryName, name)) {
      if (!replaced) body.push_back(line);
      replaced = true;
    } else {
      for (std::size_t i = 0; i < e.count; ++i) body.push_back(doc.lines[e.first + i]);
    }
    if (isValue) lastValue = body.size();
  }
  if (!replaced) body.insert(body.begin() + static_cast<std::ptrdiff_t>(lastValue), line);

  std::vector<std::string> lines(doc.lines.begin(),
                                 doc.lines.begin() + static_cast<std::ptrdiff_t>(range->first));
  lines.insert(lines.end(), body.begin(), body.end());
  lines.insert(lines.end(), doc.lines.begin() + static_cast<std::ptrdiff_t>(range->second),
               doc.lines.end());
  // A value line that ends the file is terminated like every line we write.
  if (!lines.empty() && lines.back() == line) doc.endsWithNewline = true;
  doc.lines = std::move(lines);
  return true;
}

// Where a rewrite of `path` lands: `path` itself, or, when it is a symbolic
// link, the file at the end of its chain of links (which need not exist
// yet). Empty when the chain does not end (a loop).
std::string WriteTarget(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return std::string();
    link.resize(static_cast<std::size_t>(n));
    p = link.front() == '/' ? link : ParentDirectory(p) + "/" + link;
  }
  return std::string();
}

}  // namespace

FileSettingsStore::FileSettingsStore(std::string path) : path_(std::move(path)) {}

FileSettingsStore::ReadResult FileSettingsStore::readFile(std::string& bytes) const {
  bytes.clear();
  // Without O_NONBLOCK, opening a FIFO waits for a writer; only a regular
  // file is read, and none larger than the limit (a runaway file would
  // otherwise hold up the start for as long as it takes to read).
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSettingsFileBytes) {
    ::close(fd);
    return ReadResult::Failed;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadResult::Failed;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file grew while it was read.
    if (bytes.size() > static_cast<std::size_t>(kMaxSettingsFileBytes)) {
      ::close(fd);
      return ReadResult::Failed;
    }
  }
  ::close(fd);
  // A UTF-16 registry export can't be read or extended line by line here;
  // leave it untouched rather than mix in 8-bit lines.
  if (bytes.size() >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff')))
    return ReadResult::Failed;
  return ReadResult::Read;
}

bool FileSettingsStore::writeContents(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FileSettingsStore::replaceFile(const std::string& bytes) {
  const std::string target = WriteTarget(path_);
  if (target.empty()) return false;
  std::string dir = ParentDirectory(target);
  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // Keep the old file's permissions; a new store stays private (0600).
  struct stat st;
  bool ok = true;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  ok = ok && writeContents(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; the new file is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool FileSettingsStore::openKey(const std::string& key, bool create) {
  closeKey();
  std::string section = kRoot + key;
  std::string bytes;
  ReadResult r = readFile(bytes);
  if (r == ReadResult::Failed) return false;
  Document doc = Document::Parse(bytes);
  if (r == ReadResult::Read && FindSection(doc, section)) {
    section_ = section;
    bytes_ = std::move(bytes);
    return true;
  }
  if (!create) return false;
  if (!MakePrivateDirectories(ParentDirectory(path_))) return false;
  if (r == ReadResult::Missing || doc.lines.empty()) {
    doc = Document();
    doc.lines = {kHeader, ""};
  } else if (!doc.endsWithNewline) {
    doc.endsWithNewline = true;
  }
  if (!doc.lines.empty() && !TrimRight(doc.lines.back()).empty()) doc.lines.push_back(doc.Line(""));
  doc.lines.push_back(doc.Line("[" + section + "]"));
  doc.endsWithNewline = true;
  std::string created = doc.Join();
  if (!replaceFile(created)) return false;
  section_ = section;
  bytes_ = std::move(created);
  return true;
}

std::optional<std::uint32_t> FileSettingsStore::readDword(const std::string& name) {
  if (section_.empty()) return std::nullopt;
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (SameName(it->first, name)) return it->second;
  }
  Document doc = Document::Parse(bytes_);
  auto range = FindSection(doc, section_);
  if (!range) return std::nullopt;
  // As when a registry export is imported, the last line for a name wins.
  std::optional<std::uint32_t> value;
  bool seen = false;
  for (const Entry& e : Entries(doc, range->first, range->second)) {
    std::string entryName;
    std::string_view data;
    if (!SplitValue(e.text, entryName, data) || !SameName(entryName, name)) continue;
    seen = true;
    value = ParseDword(data);
  }
  if (!seen) return std::nullopt;
  return value;
}

bool FileSettingsStore::writeDword(const std::string& name, std::uint32_t value) {
  if (section_.empty()) return false;
  pending_.emplace_back(name, value);
  return true;
}

bool FileSettingsStore::writePending() {
  // Re-read so that values another instance wrote meanwhile survive; only
  // the values written here change.
  std::string bytes;
  if (readFile(bytes) != ReadResult::Read) return false;
  Document doc = Document::Parse(bytes);
  for (const auto& [name, value] : pending_) {
    if (!SetDword(doc, section_, name, value)) return false;
  }
  return replaceFile(doc.Join());
}

void FileSettingsStore::closeKey() {
  if (!section_.empty() && !pending_.empty()) writePending();
  section_.clear();
  bytes_.clear();
  pending_.clear();
}

FileSettingsStore::~FileSettingsStore() { closeKey(); }


std::string UserSettingsFilePath() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    base = h + "/.config";
  }
  return base + "/twinsift/settings.reg";
}

}  // namespace twinsift
