// The per-user settings store: typed values under one key, kept in a text
// file in the familiar form of a registry export:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\Quarnell\Twinsift\Version 1.0]
//   "IdenticalContent"=dword:00000001
//
// Only dword values are read and written; a value of any other type (a
// string, hex data) reads as absent, so the caller's default applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace twinsift {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // Opens `key` (a path such as "Software\\Quarnell\\Twinsift\\Version 1.0"
  // under HKEY_CURRENT_USER). With `create` a missing store or key is made;
  // without it a missing key fails. True when the key is open.
  virtual bool openKey(const std::string& key, bool create) = 0;
  // The value of `name` in the open key when it is stored as a dword;
  // nullopt when there is no open key, the value is missing, or it has
  // another type or unreadable data.
  virtual std::optional<std::uint32_t> readDword(const std::string& name) = 0;
  // Stores `name` as a dword in the open key. False when nothing was
  // written (no open key, or the store could not be rewritten). A store may
  // hold the writes back until the key is closed.
  virtual bool writeDword(const std::string& name, std::uint32_t value) = 0;
  // Closes the key; writes held back are made now, and a failure among them
  // is dropped silently.
  virtual void closeKey() = 0;
};

// The store in one text file. The file is read once when a key is opened;
// the values written while it is open are made in one rewrite when it is
// closed (or the store destroyed). A rewrite replaces the whole file through
// a temporary file in the same folder (written, flushed to disk, renamed
// over the old one), so a crash leaves either the old file or the new one,
// never a half-written one; when the path is a symbolic link (as dotfile
// managers make), the link stays and its target is the file replaced.
// Lines the store does not understand, other keys among them, are kept as
// they were. A file that can't be read, is no regular file (a FIFO, a
// device), is larger than kMaxSettingsFileBytes, or is a UTF-16 export,
// counts as a store that can be neither opened nor created, and is never
// written.
class FileSettingsStore : public SettingsStore {
 public:
  static constexpr long kMaxSettingsFileBytes = 1L << 20;

  // `path`: the file's path (bytes).
  explicit FileSettingsStore(std::string path);
  ~FileSettingsStore() override;
  FileSettingsStore(const FileSettingsStore&) = delete;
  FileSettingsStore& operator=(const FileSettingsStore&) = delete;

  bool openKey(const std::string& key, bool create) override;
  std::optional<std::uint32_t> readDword(const std::string& name) override;
  bool writeDword(const std::string& name, std::uint32_t value) override;
  void closeKey() override;

  const std::string& path() const { return path_; }

 protected:
  // Writes all of `bytes` to the open descriptor `fd`; false on failure.
  // A seam for tests that fail a write part-way.
  virtual bool writeContents(int fd, const std::string& bytes);

 private:
  enum class ReadResult { Read, Missing, Failed };
  ReadResult readFile(std::string& bytes) const;
  bool replaceFile(const std::string& bytes);

  bool writePending();

  std::string path_;
  std::string section_;  // the open key's section name; empty when closed
  std::string bytes_;    // the file as read when the key was opened
  // Values written since the key was opened, in order, not yet in the file.
  std::vector<std::pair<std::string, std::uint32_t>> pending_;
};

// "$XDG_CONFIG_HOME/twinsift/settings.reg", or with XDG_CONFIG_HOME unset,
// empty or relative, "$HOME/.config/twinsift/settings.reg".
std::string UserSettingsFilePath();

}  // namespace twinsift
