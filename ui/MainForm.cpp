#include "MainForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QThread>
#include <QWhatsThis>
#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "AboutForm.h"
#include "Application.h"
#include "DateSeparators.h"
#include "DeleteForm.h"
#include "Disposal.h"
#include "FileOps.h"
#include "FileSystem.h"
#include "HelpEngine.h"
#include "HelpWindow.h"
#include "MessageBoxes.h"
#include "Options.h"
#include "PreferencesForm.h"
#include "ProgramFiles.h"
#include "ProgramIcon.h"
#include "QtMessageBoxes.h"
#include "SearchDirectoryList.h"
#include "SearchRun.h"
#include "SettingsStore.h"
#include "StatusForm.h"
#include "Trash.h"
#include "WindowParts.h"

namespace twinsift {

namespace {

constexpr int kPathRole = Qt::UserRole;        // QByteArray: the full path, bytes
constexpr int kLevelRole = Qt::UserRole + 1;   // int: indentation level
constexpr int kKeepRole = Qt::UserRole + 2;    // bool: a search directory marked "Keep Files Here"
// QVariantList of QByteArray: folders marked "Keep Files Here" whose entries
// gave way to this one, which holds them; they stay protected.
constexpr int kKeptInsideRole = Qt::UserRole + 3;

constexpr const char* kKeepFilesHereTip =
    "Keep Files Here: files in this folder are never deleted, and a group with a copy here keeps one of them";

// The mark of a protected search directory: a small padlock.
QIcon KeepMark() {
  QPixmap pixmap(13, 13);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(90, 90, 90), 1.6));
  p.setBrush(Qt::NoBrush);
  QPainterPath shackle;
  shackle.moveTo(3.8, 6.5);
  shackle.lineTo(3.8, 4.2);
  shackle.arcTo(QRectF(3.8, 1.0, 5.4, 5.4), 180, -180);
  shackle.lineTo(9.2, 6.5);
  p.drawPath(shackle);
  p.setPen(QPen(QColor(120, 90, 0), 1));
  p.setBrush(QColor(230, 180, 40));
  p.drawRoundedRect(QRectF(2.0, 6.0, 9.0, 6.5), 1.2, 1.2);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(90, 60, 0));
  p.drawRect(QRectF(6.0, 8.0, 1.2, 2.8));
  p.end();
  return QIcon(pixmap);
}
constexpr int kIndentStep = 10;

QByteArray AsBytes(const std::string& bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string FromBytes(const QByteArray& bytes) {
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Rows of one fixed height, indented by their level (the directory outline).
class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(height_);
    return size;
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem shifted(option);
    shifted.rect.setLeft(option.rect.left() + kIndentStep * index.data(kLevelRole).toInt());
    QStyledItemDelegate::paint(painter, shifted, index);
  }

 private:
  int height_;
};

// The names of one directory as the lists show them.
struct NameList {
  std::vector<std::string> bytes;  // sorted
  std::vector<QString> shown;      // parallel: display text
};

// Names as the lists show them: case-insensitively by their displayed text,
// then by bytes, so the order is total. The folded text is the key, so that
// each comparison is a plain one.
NameList SortedNames(std::vector<std::string> names) {
  struct Keyed {
    QString folded, shown;
    std::string bytes;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (std::string& n : names) {
    QString shown = DisplayLine(n);
    keyed.push_back({shown.toCaseFolded(), std::move(shown), std::move(n)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const int c = a.folded.compare(b.folded);
    return c != 0 ? c < 0 : a.bytes < b.bytes;
  });
  NameList out;
  out.bytes.reserve(keyed.size());
  out.shown.reserve(keyed.size());
  for (Keyed& k : keyed) {
    out.bytes.push_back(std::move(k.bytes));
    out.shown.push_back(std::move(k.shown));
  }
  return out;
}

}  // namespace

// The files of the current directory, one row each, text made on demand
// from names decoded once.
class FileListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  void setNames(std::vector<QString> names) {
    beginResetModel();
    names_ = std::move(names);
    endResetModel();
  }
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(names_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    return names_[static_cast<std::size_t>(index.row())];
  }

 private:
  std::vector<QString> names_;
};

struct TTwinsiftForm::Listing {
  NameList subdirectories, files;
};

namespace {

// The progress sink of a search on the worker thread: the lines reach the
// status window through queued calls on the window's thread. Every stage
// is delivered; within one stage a refresh that finds the previous one
// still on its way just updates it, so a fast scan never floods the queue
// and the window always ends a stage with its latest detail.
}  // namespace

class QueuedProgress : public ProgressSink {
 public:
  explicit QueuedProgress(TTwinsiftForm* form) : form_(form) {}
  void open() override {
    QMetaObject::invokeMethod(form_, [f = form_] { f->OpenStatusForm(); }, Qt::QueuedConnection);
  }
  void setStage(const std::string& text) override { stage_ = text; }
  void setDetail(const std::string& text) override { detail_ = text; }
  void refresh() override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!waiting_.empty() && waiting_.back().first == stage_) {
      waiting_.back().second = detail_;
      holding_ = false;
      return;
    }
    // Within one stage a new detail line is sent at most once a frame: no
    // one reads faster, and the window's thread must not take the core
    // the search reads files with. A new stage is always sent, after the
    // last line held back from the one before, so each stage's last line
    // is shown.
    if (stage_ == sentStage_ && now - sentAt_ < kFrame) {
      held_ = detail_;
      holding_ = true;
      return;
    }
    if (stage_ == sentStage_) {
      holding_ = false;  // the line sent now is newer
    } else {
      sendHeld();
    }
    send(stage_, detail_);
    sentStage_ = stage_;
    sentAt_ = now;
  }
  void warn(const std::string& text) override {
    QMetaObject::invokeMethod(
        form_, [text] { if (StatusForm != nullptr) StatusForm->ShowNote(text); }, Qt::QueuedConnection);
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      sendHeld();
    }
    QMetaObject::invokeMethod(form_, [f = form_] { f->CloseStatusForm(); }, Qt::QueuedConnection);
  }

 private:
  // Both with mutex_ held.
  void send(const std::string& stage, const std::string& detail) {
    waiting_.emplace_back(stage, detail);
    QMetaObject::invokeMethod(form_, [this] { deliver(); }, Qt::QueuedConnection);
  }
  void sendHeld() {
    if (!holding_) return;
    holding_ = false;
    if (!waiting_.empty() && waiting_.back().first == sentStage_) {
      waiting_.back().second = held_;
    } else {
      send(sentStage_, held_);
    }
  }

  void deliver() {
    std::pair<std::string, std::string> lines;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) return;
      lines = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (StatusForm != nullptr) StatusForm->ShowLines(DisplayLine(lines.first), lines.second);
  }

  TTwinsiftForm* form_;
  static constexpr std::chrono::milliseconds kFrame{40};
  // stage_, detail_ and sentAt_ belong to the worker; the rest is shared.
  std::string stage_, detail_, sentStage_;
  std::chrono::steady_clock::time_point sentAt_;
  // The latest line of sentStage_ not yet sent; guarded by mutex_.
  std::string held_;
  bool holding_ = false;
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> waiting_;
};

namespace {

// Message boxes asked for on the worker thread, shown on the window's
// thread; the worker waits for the answer.
class UiThreadMessages : public MessageBoxes {
 public:
  UiThreadMessages(QObject* context, MessageBoxes& target) : context_(context), target_(target) {}
  MessageResult show(const std::string& text, const std::string& title,
                     MessageButtons buttons) override {
    MessageResult result = MessageResult::Ok;
    QMetaObject::invokeMethod(
        context_, [&] { result = target_.show(text, title, buttons); }, Qt::BlockingQueuedConnection);
    return result;
  }

 private:
  QObject* context_;
  MessageBoxes& target_;
};

template <class T, class... Args>
T* Own(std::vector<std::shared_ptr<void>>& owned, Args&&... args) {
  auto object = std::make_shared<T>(std::forward<Args>(args)...);
  owned.push_back(object);
  return object.get();
}

}  // namespace

QString MinimizePath(const std::string& path, int width,
                     const std::function<int(const QString&)>& textWidth) {
  const QString full = DisplayLine(path);
  if (textWidth(full) <= width) return full;
  QStringList parts = full.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString shown = full;
  for (qsizetype drop = 1; drop < parts.size(); ++drop) {
    shown = QStringLiteral("/.../") + parts.mid(drop).join(QLatin1Char('/'));
    if (textWidth(shown) <= width) return shown;
  }
  if (!parts.isEmpty()) shown = QStringLiteral(".../") + parts.last();
  if (textWidth(shown) <= width) return shown;
  // A last name that is wider than the label by itself is cut at its end,
  // and "…" tells that it goes on.
  const QString more(QChar(0x2026));
  while (!shown.isEmpty() && textWidth(shown + more) > width) {
    shown.chop(shown.size() >= 2 && shown.back().isLowSurrogate() ? 2 : 1);
  }
  return shown + more;
}

TTwinsiftForm::TTwinsiftForm(const TwinsiftServices& services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowContextHelpButtonHint),
      services_(services) {
  if (services_.Files == nullptr) services_.Files = &RealFileSystem();
  if (services_.Mounts == nullptr) services_.Mounts = Own<SystemVolumes>(owned_);
  if (services_.Messages == nullptr) services_.Messages = Own<QtMessageBoxes>(owned_);
  if (services_.Errors == nullptr) {
    if (auto* app = qobject_cast<TApplication*>(QCoreApplication::instance())) {
      services_.Errors = &app->errorBox();
    } else {
      services_.Errors = Own<QtErrorBox>(owned_);
    }
  }
  if (services_.Help == nullptr) services_.Help = Own<WindowHelpEngine>(owned_);
  if (services_.Settings == nullptr) {
    services_.Settings = Own<FileSettingsStore>(owned_, UserSettingsFilePath());
  }
  if (services_.Removal == nullptr) services_.Removal = Own<PosixFileOps>(owned_);
  if (services_.Bin == nullptr) services_.Bin = Own<DesktopTrash>(owned_);

  BuildControls();
  TwinsiftInitialize();

  // Start where the process is.
  RefreshDrives();
  const std::string current = services_.Mounts->currentDirectory();
  const std::string start = current.empty() ? std::string(1, '/') : current;
  try {
    SetDirectory(start);
  } catch (const std::system_error&) {
    SetDirectory("/");
  }
}

TTwinsiftForm::~TTwinsiftForm() {
  TwinsiftTerminate();
  // A lister uses the file system service and calls back into this window;
  // both must outlive it. Its queued calls go with this window.
  for (QThread* lister : listers_) {
    lister->wait();
    delete lister;
  }
}

void TTwinsiftForm::TwinsiftInitialize() {
  services_.Help->setHelpFile(ProgramDataFile(kHelpFileName, services_.ProgramDirectory));
  LoadSearchOptions(*services_.Settings, Options);
}

void TTwinsiftForm::TwinsiftTerminate() { SaveSearchOptions(*services_.Settings, Options); }

void TTwinsiftForm::BuildControls() {
  setObjectName(QStringLiteral("TwinsiftForm"));
  setWindowTitle(QStringLiteral("Twinsift"));
  setWindowIcon(ProgramIcon());
  setFont(SansFont(11));
  setFixedSize(417, 416);
  CentreOnPrimaryScreen(*this);

  const auto place = [](QWidget* w, const char* name, int x, int y, int cx, int cy, int context) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(x, y, cx, cy);
    w->setProperty("helpContext", context);
  };
  const auto button = [&](const char* name, const char* text, int x, int y, int cx, int context) {
    auto* b = new QPushButton(QString::fromLatin1(text), this);
    place(b, name, x, y, cx, 25, context);
    // Enter presses the focused button, as in a dialog.
    b->setAutoDefault(true);
    return b;
  };
  const auto label = [&](const char* name, const char* text, int x, int y, int cx, int cy) {
    auto* l = new QLabel(QString::fromLatin1(text), this);
    place(l, name, x, y, cx, cy, 0);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setFont(SansFont(16, true));
    return l;
  };
  const auto list = [&](const char* name, int x, int y, int cx, int cy, int context, int rowHeight) {
    auto* l = new QListWidget(this);
    place(l, name, x, y, cx, cy, context);
    l->setItemDelegate(new RowDelegate(rowHeight, l));
    l->setUniformItemSizes(true);
    return l;
  };

  DriveComboBox = new QComboBox(this);
  place(DriveComboBox, "DriveComboBox", 8, 48, 201, 19, 3);
  // Its pop-up's rows drawn as a list's, as every list of the window is.
  DriveComboBox->setItemDelegate(new QStyledItemDelegate(DriveComboBox));

  DirectoryListBox = list("DirectoryListBox", 8, 72, 201, 153, 4, 16);
  DirectoryListBox->setIconSize(QSize(16, 16));
  FileListBox = new QListView(this);
  place(FileListBox, "FileListBox", 216, 32, 193, 193, 7);
  FileListBox->setItemDelegate(new RowDelegate(13, FileListBox));
  FileListBox->setUniformItemSizes(true);
  FileListBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fileNames_ = new FileListModel(FileListBox);
  FileListBox->setModel(fileNames_);

  AddBitBtn = button("AddBitBtn", "Add Directory", 8, 232, 97, 5);
  RemoveBitBtn = button("RemoveBitBtn", "Remove Directory", 112, 232, 97, 6);
  StartBitBtn = button("StartBitBtn", "Start", 8, 264, 89, 8);

  DirectoriesListBox = list("DirectoriesListBox", 8, 320, 401, 89, 12, 13);
  DirectoriesListBox->setIconSize(QSize(13, 13));
  DirectoriesListBox->setContextMenuPolicy(Qt::CustomContextMenu);
  // An entry wider than the list is scrolled to, never cut: the whole path
  // is what the search will walk. The widest entry sets the scrolled width,
  // so rows are measured one by one (a short list).
  DirectoriesListBox->setTextElideMode(Qt::ElideNone);
  DirectoriesListBox->setUniformItemSizes(false);

  Label1 = label("Label1", "Available Directories", 8, 8, 401, 17);
  Label2 = label("Label2", "Selected Directories", 16, 296, 393, 17);

  HelpBitBtn = button("HelpBitBtn", "Help...", 320, 264, 89, 10);
  PreferencesBitBtn = button("PreferencesBitBtn", "Preferences...", 128, 264, 89, 11);
  AboutBitBtn = button("AboutBitBtn", "About...", 224, 264, 89, 9);

  SelectedDirectoryLabel = new QLabel(this);
  place(SelectedDirectoryLabel, "SelectedDirectoryLabel", 8, 32, 201, 13, 0);
  SelectedDirectoryLabel->setFixedSize(201, 13);
  SelectedDirectoryLabel->setTextFormat(Qt::PlainText);

  // Tab order 0..9.
  const QList<QWidget*> order = {DriveComboBox, DirectoryListBox,  FileListBox, AddBitBtn,
                                 RemoveBitBtn,  StartBitBtn,       DirectoriesListBox,
                                 HelpBitBtn,    PreferencesBitBtn, AboutBitBtn};
  for (qsizetype i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
  for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2),
                     static_cast<QWidget*>(SelectedDirectoryLabel)}) {
    w->setFocusPolicy(Qt::NoFocus);
  }

  connect(AddBitBtn, &QPushButton::clicked, this, [this] { Guarded([this] { AddDirectoryClick(); }); });
  connect(RemoveBitBtn, &QPushButton::clicked, this,
          [this] { Guarded([this] { RemoveDirectoryClick(); }); });
  connect(StartBitBtn, &QPushButton::clicked, this, [this] { Guarded([this] { StartClick(); }); });
  connect(HelpBitBtn, &QPushButton::clicked, this, [this] { Guarded([this] { HelpButtonClicked(); }); });
  connect(PreferencesBitBtn, &QPushButton::clicked, this,
          [this] { Guarded([this] { PreferencesButtonClicked(); }); });
  connect(AboutBitBtn, &QPushButton::clicked, this, [this] { Guarded([this] { AboutButtonClicked(); }); });
  connect(DriveComboBox, &QComboBox::activated, this,
          [this](int index) { Guarded([this, index] { ChooseDrive(index); }); });
  connect(DirectoriesListBox, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { Guarded([this, pos] { ShowDirectoriesMenu(pos); }); });
  connect(DirectoryListBox, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    const std::string path = FromBytes(item->data(kPathRole).toByteArray());
    Guarded([this, path] { SetDirectory(path); });
  });

  // F1: the focused control's topic. Shift+F1 and the caption's "?": What's
  // This mode, whose click lands in eventFilter.
  auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(f1, &QShortcut::activated, this, [this] {
    QWidget* control = focusWidget() != nullptr ? focusWidget() : this;
    Guarded([this, control] { ShowContextHelp(control, *services_.Help); });
  });
  auto* whatsThis = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1), this);
  connect(whatsThis, &QShortcut::activated, this, [] { QWhatsThis::enterWhatsThisMode(); });
  installEventFilter(this);
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

bool TTwinsiftForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::QueryWhatsThis) {
    event->accept();
    return true;
  }
  if (event->type() == QEvent::WhatsThis && watched->isWidgetType()) {
    auto* control = static_cast<QWidget*>(watched);
    Guarded([this, control] { ShowContextHelp(control, *services_.Help); });
    event->accept();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TTwinsiftForm::closeEvent(QCloseEvent* event) {
  if (searching_) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TTwinsiftForm::Guarded(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    ShowCurrentError(*services_.Errors);
  }
}

void TTwinsiftForm::RefreshDrives() {
  volumes_ = services_.Mounts->mounted();
  const QSignalBlocker block(DriveComboBox);
  DriveComboBox->clear();
  for (const Volume& v : volumes_) DriveComboBox->addItem(DisplayLine(v.MountPoint), AsBytes(v.MountPoint));
}

void TTwinsiftForm::SetDirectory(const std::string& path) {
  if (const int error = services_.Mounts->enterDirectory(path); error != 0) {
    throw std::system_error(error, std::generic_category());
  }
  directory_ = path;
  if (const Volume* volume = VolumeOf(volumes_, directory_)) lastVisited_[volume->MountPoint] = path;
  ShowDirectory();
}

void TTwinsiftForm::ChooseDrive(int index) {
  if (index < 0 || index >= static_cast<int>(volumes_.size())) return;
  {
    const QSignalBlocker block(DriveComboBox);
    DriveComboBox->setCurrentIndex(index);
  }
  const std::string& mountPoint = volumes_[static_cast<std::size_t>(index)].MountPoint;
  const auto last = lastVisited_.find(mountPoint);
  SetDirectory(last != lastVisited_.end() ? last->second : mountPoint);
}

void TTwinsiftForm::ShowDirectory() {
  const Volume* volume = VolumeOf(volumes_, directory_);
  const std::string mountPoint = volume != nullptr ? volume->MountPoint : std::string("/");
  if (volume != nullptr) {
    const QSignalBlocker block(DriveComboBox);
    DriveComboBox->setCurrentIndex(static_cast<int>(volume - volumes_.data()));
  }

  const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
  DirectoryListBox->clear();
  const auto addDir = [this](const QString& text, const std::string& path, int level, const QIcon& icon) {
    auto* item = new QListWidgetItem(icon, text, DirectoryListBox);
    item->setData(kPathRole, AsBytes(path));
    item->setData(kLevelRole, level);
  };
  // The chain from the mount point down to the directory; its children
  // follow with the listing.
  addDir(DisplayLine(mountPoint), mountPoint, 0, openIcon);
  int level = 0;
  std::string chain = mountPoint;
  if (directory_.size() > mountPoint.size()) {
    std::size_t pos = mountPoint == "/" ? 1 : mountPoint.size() + 1;
    while (pos <= directory_.size()) {
      std::size_t end = directory_.find('/', pos);
      if (end == std::string::npos) end = directory_.size();
      if (end > pos) {
        chain = directory_.substr(0, end);
        addDir(DisplayLine(directory_.substr(pos, end - pos)), chain, ++level, openIcon);
      }
      pos = end + 1;
    }
  }
  DirectoryListBox->setCurrentRow(level);
  fileNames_->setNames({});

  // Listing and sorting a folder of many files takes a while; it runs on a
  // thread of its own, and the listing reaches this thread as a queued call,
  // shown only if no later move has asked for another.
  const std::uint64_t generation = ++listingGeneration_;
  FileSystem* files = services_.Files;
  const std::string dir = directory_;
  QThread* lister = QThread::create([this, files, dir, generation, level] {
    std::vector<std::string> subdirectories, names;
    // Browsed as a search directory is: by its path, a link followed.
    StoredDirectory browsed;
    browsed.Part = dir == "/" ? dir : dir + "/";
    files->listDirectory(
        browsed, [](const FileIdentity&) { return true; },
        [&](const DirEntry& e) {
          // Names beginning with "." are hidden, as the file list hides them.
          if (e.name.empty() || e.name.front() == '.') return;
          if (e.kind == EntryKind::Directory) subdirectories.emplace_back(e.name);
          if (e.kind == EntryKind::RegularFile) names.emplace_back(e.name);
        });
    auto listing = std::make_shared<Listing>();
    listing->subdirectories = SortedNames(std::move(subdirectories));
    listing->files = SortedNames(std::move(names));
    QMetaObject::invokeMethod(
        this,
        [this, listing, generation, level] {
          if (generation == listingGeneration_) ShowListing(*listing, level);
        },
        Qt::QueuedConnection);
  });
  listers_.push_back(lister);
  connect(lister, &QThread::finished, this, [this, lister] {
    listers_.erase(std::remove(listers_.begin(), listers_.end(), lister), listers_.end());
    delete lister;
  }, Qt::QueuedConnection);
  lister->start();

  const QFontMetrics metrics(SelectedDirectoryLabel->font());
  SelectedDirectoryLabel->setText(MinimizePath(
      directory_, SelectedDirectoryLabel->width(),
      [&metrics](const QString& text) { return metrics.horizontalAdvance(text); }));
}

void TTwinsiftForm::ShowListing(const Listing& listing, int level) {
  const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);
  const NameList& subdirectories = listing.subdirectories;
  for (std::size_t i = 0; i < subdirectories.bytes.size(); ++i) {
    auto* item = new QListWidgetItem(closedIcon, subdirectories.shown[i], DirectoryListBox);
    item->setData(kPathRole, AsBytes(JoinPath(directory_, subdirectories.bytes[i])));
    item->setData(kLevelRole, level + 1);
  }
  fileNames_->setNames(listing.files.shown);
}

std::vector<std::string> TTwinsiftForm::SearchDirectories() const {
  std::vector<std::string> entries;
  for (int i = 0; i < DirectoriesListBox->count(); ++i) {
    entries.push_back(FromBytes(DirectoriesListBox->item(i)->data(kPathRole).toByteArray()));
  }
  return entries;
}

std::vector<std::string> TTwinsiftForm::ProtectedDirectories() const {
  std::vector<std::string> entries;
  for (int i = 0; i < DirectoriesListBox->count(); ++i) {
    const QListWidgetItem* item = DirectoriesListBox->item(i);
    if (item->data(kKeepRole).toBool()) entries.push_back(FromBytes(item->data(kPathRole).toByteArray()));
    for (const QVariant& inside : item->data(kKeptInsideRole).toList()) entries.push_back(FromBytes(inside.toByteArray()));
  }
  return entries;
}

void TTwinsiftForm::ShowDirectoriesMenu(const QPoint& pos) {
  // Mouse and menu key alike report the place in the viewport (the menu
  // key: the current entry's).
  QListWidgetItem* item = DirectoriesListBox->itemAt(pos);
  if (item == nullptr) return;
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("DirectoriesMenu"));
  QAction* keep = menu.addAction(QStringLiteral("&Keep Files Here"));
  keep->setObjectName(QStringLiteral("KeepFilesHereAction"));
  keep->setCheckable(true);
  keep->setChecked(item->data(kKeepRole).toBool());
  const QPersistentModelIndex entry = DirectoriesListBox->indexFromItem(item);
  connect(keep, &QAction::triggered, this, [this, entry] {
    // The entry may have gone while the menu was open.
    if (entry.isValid()) ToggleKeepFilesHere(DirectoriesListBox->item(entry.row()));
  });
  menu.exec(DirectoriesListBox->viewport()->mapToGlobal(pos));
}

void TTwinsiftForm::ToggleKeepFilesHere(QListWidgetItem* item) {
  const bool keep = !item->data(kKeepRole).toBool();
  item->setData(kKeepRole, keep);
  item->setIcon(keep ? KeepMark() : QIcon());
  item->setToolTip(keep ? QString::fromLatin1(kKeepFilesHereTip) : QString());
}

void TTwinsiftForm::DeleteSearchDirectory(int row) {
  // As in a list box, deleting the selected entry leaves nothing selected
  // and deleting another leaves the selection on its entry. (Qt moves the
  // current row, and with it the selection, to the next entry.)
  const QList<QListWidgetItem*> selected = DirectoriesListBox->selectedItems();
  QListWidgetItem* gone = DirectoriesListBox->takeItem(row);
  if (selected.isEmpty() || selected.front() == gone) {
    DirectoriesListBox->selectionModel()->clear();
  } else {
    DirectoriesListBox->setCurrentItem(selected.front(), QItemSelectionModel::ClearAndSelect);
  }
  delete gone;
}

void TTwinsiftForm::AddDirectoryClick() {
  std::vector<std::string> entries = SearchDirectories();
  if (AddSearchDirectory(entries, directory_) == AddResult::Contained) {
    services_.Messages->show(kContainedText, kInformationTitle, MessageButtons::Ok);
    return;
  }
  // The entries the rules dropped go one by one, and the new one is
  // appended, so that the other entries and the selection stay as they were.
  // The rules only drop entries and append one: the survivors keep their order.
  // A dropped entry's "Keep Files Here" is not lost with it: the new entry
  // holds that folder, so it goes on protecting its files.
  std::size_t kept = 0;
  QVariantList keptInside;
  for (int row = 0; row < DirectoriesListBox->count();) {
    const QListWidgetItem* old = DirectoriesListBox->item(row);
    const std::string entry = FromBytes(old->data(kPathRole).toByteArray());
    if (kept + 1 < entries.size() && entries[kept] == entry) {
      ++kept;
      ++row;
    } else {
      if (old->data(kKeepRole).toBool()) keptInside.append(old->data(kPathRole));
      keptInside.append(old->data(kKeptInsideRole).toList());
      DeleteSearchDirectory(row);
    }
  }
  auto* item = new QListWidgetItem(DisplayLine(entries.back()), DirectoriesListBox);
  item->setData(kPathRole, AsBytes(entries.back()));
  if (!keptInside.isEmpty()) {
    item->setData(kKeptInsideRole, keptInside);
    QStringList names;
    for (const QVariant& v : keptInside) names.append(DisplayLine(FromBytes(v.toByteArray())));
    item->setToolTip(QStringLiteral("Keep Files Here still holds for: ") + names.join(QStringLiteral(", ")));
  }
}

void TTwinsiftForm::RemoveDirectoryClick() {
  const int row = DirectoriesListBox->currentRow();
  const QListWidgetItem* item = row >= 0 ? DirectoriesListBox->item(row) : nullptr;
  if (item == nullptr || !item->isSelected()) {
    services_.Messages->show(kNothingSelectedText, kInformationTitle, MessageButtons::OkCancel);
    return;
  }
  DeleteSearchDirectory(row);
}

void TTwinsiftForm::HelpButtonClicked() { services_.Help->help(HELP_CONTENTS, 0); }

void TTwinsiftForm::PreferencesButtonClicked() { EditSearchOptions(this, Options, *services_.Help); }

void TTwinsiftForm::AboutButtonClicked() { ShowAboutBox(this); }

void TTwinsiftForm::OpenStatusForm() {
  CloseStatusForm();
  StatusForm = new TStatusForm(this);
  StatusForm->show();
  emit statusFormOpened(StatusForm);
}

void TTwinsiftForm::CloseStatusForm() {
  delete StatusForm;
  StatusForm = nullptr;
}

void TTwinsiftForm::StartClick() {
  if (searching_) return;
  const std::vector<std::string> directories = SearchDirectories();
  const std::vector<std::string> protectedFolders = ProtectedDirectories();
  const SearchOptions options = Options;
  if (directories.empty()) {
    // Refused at once, with its message and without a status window.
    NullProgressSink none;
    RunSearch(directories, options, *services_.Files, none, *services_.Messages);
    return;
  }

  searching_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{searching_};

  // The scan and grouping run on a worker thread so that every window keeps
  // repainting; this thread waits in a local event loop, the status window
  // (application-modal) keeping the user's input away from the other windows.
  QueuedProgress progress(this);
  UiThreadMessages messages(this, *services_.Messages);
  SearchResult result;
  std::exception_ptr failure;
  FileSystem& files = *services_.Files;
  std::unique_ptr<QThread> worker(QThread::create([&] {
    try {
      // The store of what was read, always, in its default place: the
      // window has no setting for it.
      SearchScope scope;
      scope.Store.Mode = StoreMode::ReadWrite;
      result = RunSearch(directories, options, scope, files, progress, messages);
    } catch (...) {
      failure = std::current_exception();
    }
  }));
  // `finished` posts one last event, which wakes the wait below. Events are
  // processed directly rather than in a nested QEventLoop, which an
  // application quit would end early while the worker still needs this
  // thread to answer it.
  connect(worker.get(), &QThread::finished, this, [] {}, Qt::QueuedConnection);
  worker->start();
  while (!worker->isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  worker->wait();
  // Calls the worker queued before it ended have been delivered (they were
  // posted before `finished`); the status window is gone before disposal.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  CloseStatusForm();
  if (failure) std::rethrow_exception(failure);
  if (result.Groups.empty()) return;

  // Disposal runs here, on this thread: the review dialog is a window.
  const DisposalServices disposal{*services_.Messages, *services_.Removal, *services_.Bin,
                                  [this, &result]() -> std::unique_ptr<ReviewDialog> {
                                    return std::make_unique<TDeleteForm>(this, &result.Groups);
                                  },
                                  UserDateTimeSeparators(), protectedFolders};
  ProcessDuplicateGroups(result.Groups, options, disposal);
}

}  // namespace twinsift
