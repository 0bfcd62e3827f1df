// The per-user settings store and the five search options kept in it.
#include <QtTest>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Options.h"
#include "SettingsStore.h"
#include "TempTree.h"

using namespace twinsift;
using twinsift::test::TempTree;

namespace {

const std::string kSection = "[HKEY_CURRENT_USER\\Software\\Quarnell\\Twinsift\\Version 1.0]";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const QString& n : QDir(QString::fromStdString(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
    out.push_back(n.toStdString());
  return out;
}

SearchOptions AllOff() {
  SearchOptions o;
  o.IdenticalContent = o.IdenticalFilename = o.ZeroLength = o.PromptLog = o.Recycle = false;
  return o;
}

std::string Describe(const SearchOptions& o) {
  auto b = [](bool v) { return v ? "on" : "off"; };
  return std::string(b(o.IdenticalContent)) + "," + b(o.IdenticalFilename) + "," + b(o.ZeroLength) + "," +
         b(o.PromptLog) + "," + b(o.Recycle);
}

// Fails the write of the whole file after half of it is on disk.
class FailingWriteStore : public FileSettingsStore {
 public:
  using FileSettingsStore::FileSettingsStore;
  int writes = 0;

 protected:
  bool writeContents(int fd, const std::string& bytes) override {
    ++writes;
    FileSettingsStore::writeContents(fd, bytes.substr(0, bytes.size() / 2));
    return false;
  }
};

// Counts the rewrites of the file.
class CountingStore : public FileSettingsStore {
 public:
  using FileSettingsStore::FileSettingsStore;
  int rewrites = 0;

 protected:
  bool writeContents(int fd, const std::string& bytes) override {
    ++rewrites;
    return FileSettingsStore::writeContents(fd, bytes);
  }
};

// A store of `size` bytes whose key holds ZeroLength on, padded with
// comment lines.
std::string BigStore(long size) {
  std::string text = "Windows Registry Editor Version 5.00\n\n" + kSection + "\n\"ZeroLength\"=dword:00000001\n";
  const std::string line = "; " + std::string(77, 'x') + "\n";
  while (static_cast<long>(text.size() + line.size()) <= size) text += line;
  text.append(static_cast<std::size_t>(size - static_cast<long>(text.size())), '\n');
  return text;
}

// Records the store calls the option functions make; fails the n-th write.
class RecordingStore : public SettingsStore {
 public:
  bool opens = true;
  int failWrite = 0;  // 1-based; 0: never
  std::vector<std::string> calls;
  bool openKey(const std::string& key, bool create) override {
    calls.push_back(std::string(create ? "create:" : "open:") + key);
    return opens;
  }
  std::optional<std::uint32_t> readDword(const std::string& name) override {
    calls.push_back("read:" + name);
    return std::nullopt;
  }
  bool writeDword(const std::string& name, std::uint32_t value) override {
    calls.push_back("write:" + name + "=" + std::to_string(value));
    return ++writes_ != failWrite;
  }
  void closeKey() override { calls.push_back("close"); }

 private:
  int writes_ = 0;
};

}  // namespace

class SettingsTests : public QObject {
  Q_OBJECT

 private:
  TempTree tree_;
  std::string config_;  // XDG_CONFIG_HOME
  std::string file_;    // the store's file

 private slots:
  void init() {
    static int n = 0;
    const std::string home = tree_.mkdir("home" + std::to_string(++n));
    config_ = tree_.mkdir("config" + std::to_string(n));
    qputenv("HOME", QByteArray::fromStdString(home));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_));
    file_ = UserSettingsFilePath();
  }

  void pathFollowsXdgThenHome() {
    QCOMPARE(file_, config_ + "/twinsift/settings.reg");
    const QByteArray home = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
    QCOMPARE(UserSettingsFilePath(), home.toStdString() + "/.config/twinsift/settings.reg");
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(UserSettingsFilePath(), home.toStdString() + "/.config/twinsift/settings.reg");
  }

  // First start: the folder, file and section are created and the options
  // are the defaults, whatever they were before; closing saves them.
  void firstStartCreatesKeyWithDefaults() {
    QVERIFY(!Exists(config_ + "/twinsift"));
    FileSettingsStore store(file_);
    SearchOptions options = AllOff();
    LoadSearchOptions(store, options);
    QCOMPARE(Describe(options), std::string("on,on,off,on,on"));
    const std::string created = ReadAll(file_);
    QCOMPARE(created, "Windows Registry Editor Version 5.00\n\n" + kSection + "\n");

    SaveSearchOptions(store, options);
    QCOMPARE(ReadAll(file_), "Windows Registry Editor Version 5.00\n\n" + kSection +
                                 "\n"
                                 "\"IdenticalContent\"=dword:00000001\n"
                                 "\"IdenticalFilename\"=dword:00000001\n"
                                 "\"ZeroLength\"=dword:00000000\n"
                                 "\"PromptLog\"=dword:00000001\n"
                                 "\"Recycle\"=dword:00000001\n");
    struct stat st;
    QVERIFY(::stat(file_.c_str(), &st) == 0);
    QCOMPARE(st.st_mode & 0777, 0600u);  // settings stay private
  }

  // Saved options come back on the next start.
  void optionsSurviveRestart() {
    FileSettingsStore store(file_);
    SearchOptions first;
    LoadSearchOptions(store, first);
    SearchOptions changed;
    changed.IdenticalContent = false;
    changed.ZeroLength = true;
    changed.Recycle = false;
    SaveSearchOptions(store, changed);

    FileSettingsStore again(file_);
    SearchOptions loaded;
    LoadSearchOptions(again, loaded);
    QCOMPARE(Describe(loaded), std::string("off,on,on,on,off"));
  }

  // How one stored line reads: only dword data counts; anything else takes
  // the option's default; names compare without regard to case.
  void storedValueReads_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected");  // the five options after loading
    QTest::newRow("string 1 reads default off") << "\"ZeroLength\"=\"1\"" << "on,on,off,on,on";
    QTest::newRow("string 0 reads default on") << "\"IdenticalContent\"=\"0\"" << "on,on,off,on,on";
    QTest::newRow("dword 0 is off") << "\"IdenticalContent\"=dword:00000000" << "off,on,off,on,on";
    QTest::newRow("dword 2 is on") << "\"ZeroLength\"=dword:00000002" << "on,on,on,on,on";
    QTest::newRow("dword ffffffff is on") << "\"ZeroLength\"=dword:ffffffff" << "on,on,on,on,on";
    QTest::newRow("more than 4 bytes") << "\"ZeroLength\"=dword:100000001" << "on,on,off,on,on";
    QTest::newRow("hex bytes are no dword") << "\"Recycle\"=hex:00,00,00,00" << "on,on,off,on,on";
    QTest::newRow("hex(4) is no dword here") << "\"Recycle\"=hex(4):00,00,00,00" << "on,on,off,on,on";
    QTest::newRow("bad digits") << "\"Recycle\"=dword:0000000x" << "on,on,off,on,on";
    QTest::newRow("deleted value") << "\"Recycle\"=-" << "on,on,off,on,on";
    QTest::newRow("name in other case") << "\"promptlog\"=dword:00000000" << "on,on,off,off,on";
    QTest::newRow("CRLF line") << "\"PromptLog\"=dword:00000000\r" << "on,on,off,off,on";
  }
  void storedValueReads() {
    QFETCH(QString, line);
    QFETCH(QString, expected);
    QVERIFY(QDir().mkpath(QString::fromStdString(config_ + "/twinsift")));
    WriteAll(file_, "Windows Registry Editor Version 5.00\n\n" + kSection + "\n" + line.toStdString() + "\n");
    FileSettingsStore store(file_);
    SearchOptions options = AllOff();
    LoadSearchOptions(store, options);
    QCOMPARE(QString::fromStdString(Describe(options)), expected);
  }

  // A value outside the key does not count; a value of 2 is written back as 1.
  void twoIsWrittenBackAsOne() {
    QVERIFY(QDir().mkpath(QString::fromStdString(config_ + "/twinsift")));
    WriteAll(file_, "[HKEY_CURRENT_USER\\Software\\Other]\n\"ZeroLength\"=dword:00000001\n\n" + kSection +
                        "\n\"ZeroLength\"=dword:00000002\n");
    FileSettingsStore store(file_);
    SearchOptions options;
    LoadSearchOptions(store, options);
    QVERIFY(options.ZeroLength);
    SaveSearchOptions(store, options);
    const std::string text = ReadAll(file_);
    QCOMPARE(text, "[HKEY_CURRENT_USER\\Software\\Other]\n\"ZeroLength\"=dword:00000001\n\n" + kSection +
                       "\n\"ZeroLength\"=dword:00000001\n"
                       "\"IdenticalContent\"=dword:00000001\n"
                       "\"IdenticalFilename\"=dword:00000001\n"
                       "\"PromptLog\"=dword:00000001\n"
                       "\"Recycle\"=dword:00000001\n");
  }

  // Saving never creates the key: without it nothing is written.
  void saveWithoutKeyWritesNothing() {
    FileSettingsStore store(file_);
    SaveSearchOptions(store, SearchOptions());
    QVERIFY(!Exists(config_ + "/twinsift"));

    QVERIFY(QDir().mkpath(QString::fromStdString(config_ + "/twinsift")));
    const std::string other = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Other]\n";
    WriteAll(file_, other);
    SaveSearchOptions(store, SearchOptions());
    QCOMPARE(ReadAll(file_), other);
  }

  // A store that can be neither read nor created: loading gives the
  // defaults, saving fails silently, and nothing is damaged.
  void unreadableStoreGivesDefaults_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("file is a directory") << 0;
    QTest::newRow("folder is a file") << 1;
    QTest::newRow("UTF-16 export") << 2;
    QTest::newRow("FIFO") << 3;
    QTest::newRow("over 1 MiB") << 4;
  }
  void unreadableStoreGivesDefaults() {
    QFETCH(int, how);
    // Over the limit by one byte, with a value that would read as on.
    const std::string big = BigStore(FileSettingsStore::kMaxSettingsFileBytes + 1);
    if (how == 0) {
      QVERIFY(QDir().mkpath(QString::fromStdString(file_)));
    } else if (how == 1) {
      WriteAll(config_ + "/twinsift", "not a folder");
    } else {
      QVERIFY(QDir().mkpath(QString::fromStdString(config_ + "/twinsift")));
      if (how == 2) WriteAll(file_, std::string("\xff\xfeW\0i\0n\0\r\0\n\0", 12));
      if (how == 3) QVERIFY(::mkfifo(file_.c_str(), 0600) == 0);
      if (how == 4) WriteAll(file_, big);
    }
    FileSettingsStore store(file_);
    SearchOptions options = AllOff();
    // A FIFO must not hold up the start; should opening it wait for a
    // writer, one comes after a while, so that the test ends either way.
    auto loading = std::async(std::launch::async, [&] { LoadSearchOptions(store, options); });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      const int writer = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      loading.wait();
      QFAIL("loading the options waited on the file");
    }
    QCOMPARE(Describe(options), std::string("on,on,off,on,on"));
    QVERIFY(!store.openKey(kOptionsKey, true));
    QVERIFY(!store.writeDword("ZeroLength", 1));
    SaveSearchOptions(store, AllOff());
    if (how == 1) QCOMPARE(ReadAll(config_ + "/twinsift"), std::string("not a folder"));
    if (how == 2) QCOMPARE(ReadAll(file_), std::string("\xff\xfeW\0i\0n\0\r\0\n\0", 12));
    struct stat st;
    if (how == 3) QVERIFY(::lstat(file_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    if (how == 4) QVERIFY(ReadAll(file_) == big);
  }

  // A store of exactly the limit is still read.
  void storeAtTheLimitIsRead() {
    QVERIFY(QDir().mkpath(QString::fromStdString(config_ + "/twinsift")));
    WriteAll(file_, BigStore(FileSettingsStore::kMaxSettingsFileBytes));
    FileSettingsStore store(file_);
    SearchOptions options;
    LoadSearchOptions(store, options);
    QVERIFY(options.ZeroLength);
  }

  // A store that is a symbolic link, relative and through a second link,
  // as dotfile managers make them: the link stays a link and its target
  // takes the new contents, replaced whole by a rename beside it. A link
  // whose target does not exist yet gets the target created.
  void symbolicLinkIsWrittenThrough_data() {
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("target exists") << true;
    QTest::newRow("target missing") << false;
  }
  void symbolicLinkIsWrittenThrough() {
    QFETCH(bool, targetExists);
    const std::string dotfiles = config_ + "/dotfiles";
    QVERIFY(QDir().mkpath(QString::fromStdString(dotfiles)));
    QVERIFY(QDir().mkpath(QString::fromStdString(config_ + "/twinsift")));
    const std::string target = dotfiles + "/settings.reg";
    if (targetExists) {
      WriteAll(target, "Windows Registry Editor Version 5.00\n\n" + kSection + "\n\"ZeroLength\"=dword:00000001\n");
    }
    QVERIFY(::symlink("settings.reg", (dotfiles + "/current.reg").c_str()) == 0);
    QVERIFY(::symlink("../dotfiles/current.reg", file_.c_str()) == 0);
    struct stat before;
    const bool hadTarget = ::stat(target.c_str(), &before) == 0;
    QCOMPARE(hadTarget, targetExists);

    FileSettingsStore store(file_);
    SearchOptions options = AllOff();
    LoadSearchOptions(store, options);
    QCOMPARE(Describe(options), std::string(targetExists ? "on,on,on,on,on" : "on,on,off,on,on"));
    options.Recycle = false;
    SaveSearchOptions(store, options);

    struct stat st;
    QVERIFY(::lstat(file_.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    QVERIFY(::lstat((dotfiles + "/current.reg").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    QVERIFY(::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    if (targetExists) QVERIFY(st.st_ino != before.st_ino);
    QVERIFY(ReadAll(target).find("\"Recycle\"=dword:00000000") != std::string::npos);
    QCOMPARE(Names(config_ + "/twinsift"), std::vector<std::string>{"settings.reg"});
    QCOMPARE(Names(dotfiles), (std::vector<std::string>{"current.reg", "settings.reg"}));
  }

  // Saving the five options rewrites the file once.
  void saveRewritesOnce() {
    {
      FileSettingsStore store(file_);
      SearchOptions options;
      LoadSearchOptions(store, options);
    }
    CountingStore store(file_);
    SearchOptions options;
    LoadSearchOptions(store, options);
    QCOMPARE(store.rewrites, 0);
    options.ZeroLength = true;
    options.PromptLog = false;
    SaveSearchOptions(store, options);
    QCOMPARE(store.rewrites, 1);
    FileSettingsStore again(file_);
    SearchOptions loaded = AllOff();
    LoadSearchOptions(again, loaded);
    QCOMPARE(Describe(loaded), std::string("on,on,on,off,on"));
  }

  // A write that fails half-way leaves the old file whole and no temporary
  // file behind; a write that succeeds replaces the file by a rename and
  // keeps its permissions.
  void writesAreAtomic() {
    {
      FileSettingsStore store(file_);
      SearchOptions options;
      LoadSearchOptions(store, options);
      SaveSearchOptions(store, options);
    }
    const std::string before = ReadAll(file_);
    QVERIFY(::chmod(file_.c_str(), 0640) == 0);
    struct stat st1;
    QVERIFY(::stat(file_.c_str(), &st1) == 0);

    FailingWriteStore failing(file_);
    SaveSearchOptions(failing, AllOff());
    QCOMPARE(failing.writes, 1);  // the first failure skips the other four
    QCOMPARE(ReadAll(file_), before);
    QCOMPARE(Names(config_ + "/twinsift"), std::vector<std::string>{"settings.reg"});

    FileSettingsStore store(file_);
    QVERIFY(store.openKey(kOptionsKey, false));
    QVERIFY(store.writeDword("ZeroLength", 1));
    QCOMPARE(store.readDword("ZeroLength"), std::optional<std::uint32_t>(1));
    store.closeKey();  // the writes are made when the key closes
    struct stat st2;
    QVERIFY(::stat(file_.c_str(), &st2) == 0);
    QVERIFY(st2.st_ino != st1.st_ino);  // a new file took the name
    QCOMPARE(st2.st_mode & 07777, 0640u);
    QCOMPARE(Names(config_ + "/twinsift"), std::vector<std::string>{"settings.reg"});
    QVERIFY(store.openKey(kOptionsKey, false));
    QCOMPARE(store.readDword("ZeroLength"), std::optional<std::uint32_t>(1));
  }

  // Lines the store does not understand stay as they were, in place: other
  // keys, comments, other value types, continued values, CRLF line ends.
  void unknownLinesAreKept() {
    QVERIFY(QDir().mkpath(QString::fromStdString(config_ + "/twinsift")));
    const std::string head =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; kept by hand\r\n"
        "[HKEY_CURRENT_USER\\Software\\Quarnell]\r\n"
        "\"Recycle\"=dword:00000000\r\n"
        "\r\n";
    const std::string tail =
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\Quarnell\\Other]\r\n"
        "\"Anything\"=\"at all\"\r\n";
    WriteAll(file_, head + kSection + "\r\n" +
                        "\"Note\"=\"written by hand\"\r\n"
                        "\"Blob\"=hex:01,02,\\\r\n"
                        "  03,04\r\n"
                        "\"PromptLog\"=hex:01,\\\r\n"
                        "  00,00,00\r\n"
                        "\"IdenticalContent\"=dword:00000000\r\n" +
                        tail);
    FileSettingsStore store(file_);
    SearchOptions options;
    LoadSearchOptions(store, options);
    QCOMPARE(Describe(options), std::string("off,on,off,on,on"));
    options.ZeroLength = true;
    SaveSearchOptions(store, options);
    QCOMPARE(ReadAll(file_), head + kSection + "\r\n" +
                                 "\"Note\"=\"written by hand\"\r\n"
                                 "\"Blob\"=hex:01,02,\\\r\n"
                                 "  03,04\r\n"
                                 "\"PromptLog\"=dword:00000001\r\n"
                                 "\"IdenticalContent\"=dword:00000000\r\n"
                                 "\"IdenticalFilename\"=dword:00000001\r\n"
                                 "\"ZeroLength\"=dword:00000001\r\n"
                                 "\"Recycle\"=dword:00000001\r\n" +
                                 tail);
  }

  // The order of the store calls, and the one guard over the writes.
  void optionCallsInOrder() {
    RecordingStore store;
    SearchOptions options = AllOff();
    LoadSearchOptions(store, options);
    const std::string key = kOptionsKey;
    QCOMPARE(store.calls, (std::vector<std::string>{"create:" + key, "read:IdenticalContent",
                                                    "read:IdenticalFilename", "read:ZeroLength",
                                                    "read:PromptLog", "read:Recycle", "close"}));
    QCOMPARE(Describe(options), std::string("on,on,off,on,on"));

    store.calls.clear();
    store.failWrite = 3;
    SearchOptions saved;
    saved.ZeroLength = true;
    saved.PromptLog = false;
    SaveSearchOptions(store, saved);
    QCOMPARE(store.calls, (std::vector<std::string>{"open:" + key, "write:IdenticalContent=1",
                                                    "write:IdenticalFilename=1", "write:ZeroLength=1",
                                                    "close"}));

    RecordingStore closed;
    closed.opens = false;
    options = AllOff();
    LoadSearchOptions(closed, options);
    QCOMPARE(Describe(options), std::string("on,on,off,on,on"));
    SaveSearchOptions(closed, options);
    QCOMPARE(closed.calls, (std::vector<std::string>{"create:" + key, "open:" + key}));
  }
};

QTEST_GUILESS_MAIN(SettingsTests)
#include "SettingsTests.moc"
