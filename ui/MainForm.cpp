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
#include <QTimer>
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
#include "SummaryForm.h"
#include "Disposal.h"
#include "FileOps.h"
#include "FileSystem.h"
#include "HelpEngine.h"
#include "HelpWindow.h"
#include "MessageBoxes.h"
#include "Options.h"
#include "PictureThumbnails.h"
#include "PreferencesForm.h"
#include "ProgramFiles.h"
#include "ProgramIcon.h"
#include "ProgressEstimate.h"
#include "QtMessageBoxes.h"
#include "SearchDirectoryList.h"
#include "SearchRun.h"
#include "SettingsStore.h"
#include "StatusForm.h"
#include "Trash.h"
#include "WindowParts.h"

namespace twinsift {

namespace {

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

constexpr int kPathRole = Qt::UserRole;        // QByteArray: the full path, bytes
constexpr int kLevelRole = Qt::UserRole + 1;   // int: indentation level
constexpr int kKeepRole = Qt::UserRole + 2;    // bool: a search directory marked "Keep Files Here"
// QVariantList of QByteArray: folders marked "Keep Files Here" whose entries
// gave way to this one, which holds them; they stay protected.
constexpr int kKeptInsideRole = Qt::UserRole + 3;
constexpr int kReferenceRole = Qt::UserRole + 4;  // bool: marked "Compare Against This"
// QVariantList of QByteArray: folders marked "Compare Against This" whose
// entries gave way to this one; they stay reference folders.
constexpr int kReferenceInsideRole = Qt::UserRole + 5;
// bool: a row that is no search directory but a folder left out of the
// entry above it (the rows of one entry follow it).
constexpr int kLeftOutRole = Qt::UserRole + 6;

constexpr const char* kKeepFilesHereTip =
    "Keep Files Here: files in this folder are never deleted, and a group with a copy here keeps one of them";
constexpr const char* kKeptInsideTip = "Keep Files Here still holds for: ";
constexpr const char* kCompareAgainstTip =
    "Compare Against This: only groups with a copy in this folder are listed; its files are never deleted, "
    "and each group keeps one of them";
constexpr const char* kReferenceInsideTip = "Compare Against This still holds for: ";
constexpr const char* kLeftOutTip = "Left out: this folder and everything below it are not searched";

// The marks of the search directory list, 13 pixels square.
enum class Mark { Keep, KeepInside, Reference, ReferenceInside, LeftOut };

// One pixmap of the mark, `ratio` device pixels to a point.
QPixmap DrawMark(Mark mark, int ratio) {
  QPixmap pixmap(13 * ratio, 13 * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  switch (mark) {
    case Mark::Keep:
    case Mark::KeepInside: {
      // A padlock; the one an entry holds for a folder inside it is hollow,
      // with a dot: the lock is on something within.
      const bool inside = mark == Mark::KeepInside;
      p.setPen(QPen(QColor(90, 90, 90), 1.6));
      p.setBrush(Qt::NoBrush);
      QPainterPath shackle;
      shackle.moveTo(3.8, 6.5);
      shackle.lineTo(3.8, 4.2);
      shackle.arcTo(QRectF(3.8, 1.0, 5.4, 5.4), 180, -180);
      shackle.lineTo(9.2, 6.5);
      p.drawPath(shackle);
      p.setPen(QPen(QColor(120, 90, 0), inside ? 1.4 : 1.0));
      p.setBrush(inside ? QColor(255, 248, 220) : QColor(230, 180, 40));
      p.drawRoundedRect(QRectF(2.0, 6.0, 9.0, 6.5), 1.2, 1.2);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(90, 60, 0));
      if (inside) {
        p.drawEllipse(QPointF(6.5, 9.3), 1.3, 1.3);
      } else {
        p.drawRect(QRectF(6.0, 8.0, 1.2, 2.8));
      }
      break;
    }
    case Mark::Reference:
    case Mark::ReferenceInside: {
      // A target: the folder the others are compared against; hollow for
      // one that an entry holds for a folder inside it.
      const bool inside = mark == Mark::ReferenceInside;
      p.setPen(QPen(QColor(20, 70, 160), 1.3));
      p.setBrush(inside ? QColor(230, 238, 255) : QColor(120, 170, 240));
      p.drawEllipse(QRectF(1.0, 1.0, 11.0, 11.0));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(3.8, 3.8, 5.4, 5.4));
      if (!inside) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(20, 70, 160));
        p.drawEllipse(QPointF(6.5, 6.5), 1.4, 1.4);
      }
      break;
    }
    case Mark::LeftOut:
      // No entry: a red ring with a bar.
      p.setPen(QPen(QColor(180, 30, 30), 1.6));
      p.setBrush(Qt::white);
      p.drawEllipse(QRectF(1.5, 1.5, 10.0, 10.0));
      p.drawLine(QPointF(3.6, 9.4), QPointF(9.4, 3.6));
      break;
  }
  p.end();
  return pixmap;
}

QIcon MarkIcon(Mark mark) {
  // Drawn once, on the window's thread (pixmaps need the application), at
  // the ratios of today's screens; the icon picks the one a screen needs.
  static const std::vector<QIcon> icons = [] {
    std::vector<QIcon> made;
    for (Mark m : {Mark::Keep, Mark::KeepInside, Mark::Reference, Mark::ReferenceInside, Mark::LeftOut}) {
      QIcon icon;
      for (int ratio : {1, 2, 3}) icon.addPixmap(DrawMark(m, ratio));
      made.push_back(icon);
    }
    return made;
  }();
  return icons[static_cast<std::size_t>(mark)];
}

QString ShownPaths(const QVariantList& paths) {
  QStringList names;
  for (const QVariant& v : paths) names.append(DisplayLine(FromBytes(v.toByteArray())));
  return names.join(QStringLiteral(", "));
}

// Sets the icon and tooltip of a search directory list row from its marks:
// the icon of the strongest (its own reference, its own protection, a
// reference held for a folder inside, protection held for one), and every
// mark in the tooltip, one a line.
void DecorateEntry(QListWidgetItem* item) {
  if (item->data(kLeftOutRole).toBool()) {
    item->setIcon(MarkIcon(Mark::LeftOut));
    item->setToolTip(QString::fromLatin1(kLeftOutTip));
    return;
  }
  const bool keep = item->data(kKeepRole).toBool(), reference = item->data(kReferenceRole).toBool();
  const QVariantList keptInside = item->data(kKeptInsideRole).toList();
  const QVariantList referenceInside = item->data(kReferenceInsideRole).toList();
  QStringList tips;
  if (reference) tips.append(QString::fromLatin1(kCompareAgainstTip));
  if (keep) tips.append(QString::fromLatin1(kKeepFilesHereTip));
  if (!referenceInside.isEmpty()) tips.append(QString::fromLatin1(kReferenceInsideTip) + ShownPaths(referenceInside));
  if (!keptInside.isEmpty()) tips.append(QString::fromLatin1(kKeptInsideTip) + ShownPaths(keptInside));
  item->setToolTip(tips.join(QLatin1Char('\n')));
  if (reference) {
    item->setIcon(MarkIcon(Mark::Reference));
  } else if (keep) {
    item->setIcon(MarkIcon(Mark::Keep));
  } else if (!referenceInside.isEmpty()) {
    item->setIcon(MarkIcon(Mark::ReferenceInside));
  } else if (!keptInside.isEmpty()) {
    item->setIcon(MarkIcon(Mark::KeepInside));
  } else {
    item->setIcon(QIcon());
  }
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
  // While some row of the list shows a mark, rows without one keep its
  // room, so that the paths stay in one column.
  void reserveMarkRoom() { reserveMarks_ = true; }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!reserveMarks_ || (option->features & QStyleOptionViewItem::HasDecoration) || index.model() == nullptr) return;
    const QAbstractItemModel* model = index.model();
    for (int row = 0; row < model->rowCount(index.parent()); ++row) {
      if (model->index(row, 0, index.parent()).data(Qt::DecorationRole).isNull()) continue;
      static const QIcon blank = [] {
        QPixmap pixmap(13, 13);
        pixmap.fill(Qt::transparent);
        return QIcon(pixmap);
      }();
      option->features |= QStyleOptionViewItem::HasDecoration;
      option->icon = blank;
      return;
    }
  }

 private:
  int height_;
  bool reserveMarks_ = false;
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

// The progress sink of a search on the worker thread: the lines reach the
// status window through queued calls on the window's thread. Every stage
// is delivered; within one stage a refresh that finds the previous one
// still on its way just updates it, so a fast scan never floods the queue
// and the window always ends a stage with its latest detail. Within one
// stage a new line is sent at most once a frame; one held back is sent by
// a timer when its frame comes, so a file that takes long to read is named
// while it is read, not after.
class QueuedProgress : public ProgressSink {
 public:
  // Made and destroyed on the window's thread (its timer lives there).
  // `frame`: how often at most a stage's line changes.
  QueuedProgress(TTwinsiftForm* form, std::chrono::milliseconds frame) : form_(form), frame_(frame) {
    flush_.setSingleShot(true);
    QObject::connect(&flush_, &QTimer::timeout, &flush_, [this] { sendHeldNow(); });
  }
  void open() override {
    QMetaObject::invokeMethod(form_, [f = form_] { f->OpenStatusForm(); }, Qt::QueuedConnection);
  }
  void setStage(const std::string& text) override {
    if (text != line_.stage) {
      line_.progress.clear();
      estimate_ = CompareEstimate();
      countsAt_ = {};
    }
    line_.stage = text;
  }
  void setDetail(const std::string& text) override { line_.detail = text; }
  bool wantsCounts() override { return std::chrono::steady_clock::now() - countsAt_ >= frame_; }
  void setCompared(std::uint64_t compared, std::uint64_t inQuestion) override {
    const auto now = std::chrono::steady_clock::now();
    countsAt_ = now;
    estimate_.note(compared, inQuestion, now);
    line_.progress = ComparingText(estimate_, now);
  }
  // Shown with the counts that follow it.
  void setTimeLeft(double seconds) override { estimate_.noteTimeLeft(seconds); }
  void refresh() override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!waiting_.empty() && waiting_.back().stage == line_.stage) {
      waiting_.back() = line_;
      holding_ = false;
      return;
    }
    // A new stage is always sent, after the last line held back from the
    // one before, so each stage's last line is shown.
    if (line_.stage == sentStage_ && now - sentAt_ < frame_) {
      held_ = line_;
      if (!holding_) {
        holding_ = true;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(frame_ - (now - sentAt_));
        QMetaObject::invokeMethod(
            &flush_, [this, wait] { flush_.start(wait); }, Qt::QueuedConnection);
      }
      return;
    }
    if (line_.stage == sentStage_) {
      holding_ = false;  // the line sent now is newer
    } else {
      sendHeld();
    }
    send(line_, now);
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
  // On the window's thread, once the search has ended: nothing is sent
  // any more.
  void stop() { flush_.stop(); }

 private:
  struct Line {
    std::string stage, detail;
    std::string progress;  // display text
  };

  // "41% done: 1.2 GB of 2.9 GB, 0:06 left"; the search's time left once it
  // tells one, "–" before from when the rate is known.
  static std::string ComparingText(const CompareEstimate& estimate, CompareEstimate::TimePoint now) {
    const int percent = std::clamp(static_cast<int>(estimate.fraction() * 100), 0, 100);
    std::string text = std::to_string(percent) + "% done: " + ShortBytes(static_cast<double>(estimate.compared())) +
                       " of " + ShortBytes(static_cast<double>(estimate.inQuestion()));
    const double left = estimate.secondsLeft();
    if (left >= 0 || estimate.bytesPerSecond(now) >= 0) text += ", " + TimeLeftText(left);
    return text;
  }

  // With mutex_ held.
  void send(const Line& line, std::chrono::steady_clock::time_point now) {
    waiting_.push_back(line);
    sentStage_ = line.stage;
    sentAt_ = now;
    QMetaObject::invokeMethod(form_, [this] { deliver(); }, Qt::QueuedConnection);
  }
  // With mutex_ held: the line held back from sentStage_, if any.
  void sendHeld() {
    if (!holding_) return;
    holding_ = false;
    if (!waiting_.empty() && waiting_.back().stage == sentStage_) {
      waiting_.back() = held_;
    } else {
      send(held_, std::chrono::steady_clock::now());
    }
  }
  // The timer's: the held line's frame has come.
  void sendHeldNow() {
    std::lock_guard lock(mutex_);
    sendHeld();
  }

  void deliver() {
    Line line;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) return;
      line = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (StatusForm == nullptr) return;
    StatusForm->ShowLines(DisplayLine(line.stage), line.detail);
    StatusForm->ShowProgress(DisplayLine(line.progress));
  }

  TTwinsiftForm* form_;
  const std::chrono::milliseconds frame_;
  // The worker's own: the line as the search last set it, and the counts.
  Line line_;
  CompareEstimate estimate_;
  std::chrono::steady_clock::time_point countsAt_{};
  // Shared, guarded by mutex_: the stage last sent and when, the latest
  // line of that stage not yet sent, and the lines on their way.
  std::mutex mutex_;
  std::string sentStage_;
  std::chrono::steady_clock::time_point sentAt_{};
  Line held_;
  bool holding_ = false;
  std::deque<Line> waiting_;
  QTimer flush_;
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
  if (services_.Pictures == nullptr) services_.Pictures = &SystemPictureDecoder();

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
  LoadSearchOptions(*services_.Settings, Options, &Pictures);
}

void TTwinsiftForm::TwinsiftTerminate() { SaveSearchOptions(*services_.Settings, Options, &Pictures); }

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
  static_cast<RowDelegate*>(DirectoriesListBox->itemDelegate())->reserveMarkRoom();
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

  for (QAbstractItemView* view : std::initializer_list<QAbstractItemView*>{DirectoryListBox, FileListBox, DirectoriesListBox}) {
    FrameFocusWhenEmpty(view);
  }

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
    const QListWidgetItem* item = DirectoriesListBox->item(i);
    if (!item->data(kLeftOutRole).toBool()) entries.push_back(FromBytes(item->data(kPathRole).toByteArray()));
  }
  return entries;
}

namespace {

// The entries' own mark `own` and the marks they hold in `inside`.
std::vector<std::string> MarkedDirectories(const QListWidget* list, int own, int inside) {
  std::vector<std::string> entries;
  for (int i = 0; i < list->count(); ++i) {
    const QListWidgetItem* item = list->item(i);
    if (item->data(kLeftOutRole).toBool()) continue;
    if (item->data(own).toBool()) entries.push_back(FromBytes(item->data(kPathRole).toByteArray()));
    for (const QVariant& v : item->data(inside).toList()) entries.push_back(FromBytes(v.toByteArray()));
  }
  return entries;
}

std::string PathOf(const QListWidgetItem* item) { return FromBytes(item->data(kPathRole).toByteArray()); }

// True when `path` is `folder` or lies below it (both without a trailing
// "/", or `folder` "/").
bool AtOrBelow(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  const std::string prefix = folder == "/" ? folder : folder + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::vector<std::string> TTwinsiftForm::ProtectedDirectories() const {
  return MarkedDirectories(DirectoriesListBox, kKeepRole, kKeptInsideRole);
}

std::vector<std::string> TTwinsiftForm::ReferenceDirectories() const {
  return MarkedDirectories(DirectoriesListBox, kReferenceRole, kReferenceInsideRole);
}

std::vector<std::string> TTwinsiftForm::LeftOutDirectories() const {
  std::vector<std::string> folders;
  for (int i = 0; i < DirectoriesListBox->count(); ++i) {
    const QListWidgetItem* item = DirectoriesListBox->item(i);
    if (item->data(kLeftOutRole).toBool()) folders.push_back(PathOf(item));
  }
  return folders;
}

void TTwinsiftForm::ShowDirectoriesMenu(const QPoint& pos) {
  // Mouse and menu key alike report the place in the viewport (the menu
  // key: the current entry's).
  QListWidgetItem* item = DirectoriesListBox->itemAt(pos);
  if (item == nullptr) return;
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("DirectoriesMenu"));
  menu.setToolTipsVisible(true);
  // The row may have gone while the menu was open.
  const QPersistentModelIndex row = DirectoriesListBox->indexFromItem(item);
  const auto onRow = [this, row](std::function<void(int)> action) {
    return [row, action] {
      if (row.isValid()) action(row.row());
    };
  };

  if (item->data(kLeftOutRole).toBool()) {
    // Unchecked, the folder is searched again with its entry.
    QAction* leave = menu.addAction(QStringLiteral("&Leave Out"));
    leave->setObjectName(QStringLiteral("LeaveOutAction"));
    leave->setCheckable(true);
    leave->setChecked(true);
    connect(leave, &QAction::triggered, this, onRow([this](int r) { DeleteSearchDirectory(r); }));
    menu.exec(DirectoriesListBox->viewport()->mapToGlobal(pos));
    return;
  }

  QAction* keep = menu.addAction(QStringLiteral("&Keep Files Here"));
  keep->setObjectName(QStringLiteral("KeepFilesHereAction"));
  keep->setCheckable(true);
  keep->setChecked(item->data(kKeepRole).toBool());
  connect(keep, &QAction::triggered, this,
          onRow([this](int r) { ToggleKeepFilesHere(DirectoriesListBox->item(r)); }));

  QAction* compare = menu.addAction(QStringLiteral("&Compare Against This"));
  compare->setObjectName(QStringLiteral("CompareAgainstAction"));
  compare->setCheckable(true);
  compare->setChecked(item->data(kReferenceRole).toBool());
  compare->setToolTip(QString::fromLatin1(kCompareAgainstTip));
  connect(compare, &QAction::triggered, this,
          onRow([this](int r) { ToggleCompareAgainst(DirectoriesListBox->item(r)); }));

  // "Leave Out" takes the folder the directory list shows, when it lies
  // below this entry and is not left out already.
  std::string entry = PathOf(item);
  if (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  bool below = directory_ != entry && AtOrBelow(directory_, entry);
  for (int r = DirectoriesListBox->row(item) + 1;
       below && r < DirectoriesListBox->count() && DirectoriesListBox->item(r)->data(kLeftOutRole).toBool(); ++r) {
    below = !AtOrBelow(directory_, PathOf(DirectoriesListBox->item(r)));
  }
  const std::string shownName = directory_.substr(directory_.rfind('/') + 1);
  QAction* leave = menu.addAction(below ? QStringLiteral("&Leave Out \"%1\"").arg(DisplayLine(shownName))
                                        : QStringLiteral("&Leave Out"));
  leave->setObjectName(QStringLiteral("LeaveOutAction"));
  leave->setEnabled(below);
  leave->setToolTip(below ? QStringLiteral("Leave %1 and everything below it out of the search")
                                .arg(DisplayLine(directory_))
                          : QStringLiteral("Open a folder below this one in the directory list first"));
  connect(leave, &QAction::triggered, this, onRow([this, folder = directory_](int r) { LeaveOut(r, folder); }));

  // Marks this entry holds for entries it replaced: checked; unchecking
  // one clears it.
  const auto held = [&](int role, const char* what) {
    for (const QVariant& v : item->data(role).toList()) {
      const QByteArray path = v.toByteArray();
      QAction* action = menu.addAction(QString::fromLatin1(what) + DisplayLine(FromBytes(path)));
      action->setObjectName(QStringLiteral("HeldMarkAction"));
      action->setCheckable(true);
      action->setChecked(true);
      connect(action, &QAction::triggered, this, onRow([this, role, path](int r) {
                QListWidgetItem* entry = DirectoriesListBox->item(r);
                QVariantList marks = entry->data(role).toList();
                marks.removeAll(path);
                entry->setData(role, marks);
                DecorateEntry(entry);
              }));
    }
  };
  if (!item->data(kReferenceInsideRole).toList().isEmpty() || !item->data(kKeptInsideRole).toList().isEmpty()) {
    menu.addSeparator();
  }
  held(kReferenceInsideRole, "Compare Against This: ");
  held(kKeptInsideRole, "Keep Files Here: ");
  menu.exec(DirectoriesListBox->viewport()->mapToGlobal(pos));
}

void TTwinsiftForm::ToggleKeepFilesHere(QListWidgetItem* item) {
  item->setData(kKeepRole, !item->data(kKeepRole).toBool());
  DecorateEntry(item);
}

void TTwinsiftForm::ToggleCompareAgainst(QListWidgetItem* item) {
  item->setData(kReferenceRole, !item->data(kReferenceRole).toBool());
  DecorateEntry(item);
}

void TTwinsiftForm::LeaveOut(int row, const std::string& folder) {
  int end = row + 1;
  while (end < DirectoriesListBox->count() && DirectoriesListBox->item(end)->data(kLeftOutRole).toBool()) ++end;
  for (int r = row + 1; r < end; ++r) {
    if (AtOrBelow(folder, PathOf(DirectoriesListBox->item(r)))) return;  // out already
  }
  // Folders left out below the new one are left out with it.
  for (int r = end - 1; r > row; --r) {
    if (AtOrBelow(PathOf(DirectoriesListBox->item(r)), folder)) {
      DeleteRow(r);
      --end;
    }
  }
  auto* item = new QListWidgetItem(DisplayLine(folder));
  item->setData(kPathRole, AsBytes(folder));
  item->setData(kLevelRole, 1);
  item->setData(kLeftOutRole, true);
  DecorateEntry(item);
  DirectoriesListBox->insertItem(end, item);
}

void TTwinsiftForm::DeleteSearchDirectory(int row) {
  if (!DirectoriesListBox->item(row)->data(kLeftOutRole).toBool()) {
    int end = row + 1;
    while (end < DirectoriesListBox->count() && DirectoriesListBox->item(end)->data(kLeftOutRole).toBool()) ++end;
    for (int r = end - 1; r > row; --r) DeleteRow(r);
  }
  DeleteRow(row);
}

void TTwinsiftForm::DeleteRow(int row) {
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
  // A dropped entry's marks are not lost with it: the new entry holds that
  // folder, so it goes on protecting its files or being compared against,
  // and the folders it left out stay out.
  std::size_t kept = 0;
  QVariantList keptInside, referenceInside;
  std::vector<std::string> leftOut;
  for (int row = 0; row < DirectoriesListBox->count();) {
    const QListWidgetItem* old = DirectoriesListBox->item(row);
    const std::string entry = PathOf(old);
    if (old->data(kLeftOutRole).toBool()) {
      ++row;  // stays or goes with its entry
    } else if (kept + 1 < entries.size() && entries[kept] == entry) {
      ++kept;
      ++row;
    } else {
      if (old->data(kKeepRole).toBool()) keptInside.append(old->data(kPathRole));
      keptInside.append(old->data(kKeptInsideRole).toList());
      if (old->data(kReferenceRole).toBool()) referenceInside.append(old->data(kPathRole));
      referenceInside.append(old->data(kReferenceInsideRole).toList());
      for (int r = row + 1;
           r < DirectoriesListBox->count() && DirectoriesListBox->item(r)->data(kLeftOutRole).toBool(); ++r) {
        leftOut.push_back(PathOf(DirectoriesListBox->item(r)));
      }
      DeleteSearchDirectory(row);
    }
  }
  auto* item = new QListWidgetItem(DisplayLine(entries.back()), DirectoriesListBox);
  item->setData(kPathRole, AsBytes(entries.back()));
  if (!keptInside.isEmpty()) item->setData(kKeptInsideRole, keptInside);
  if (!referenceInside.isEmpty()) item->setData(kReferenceInsideRole, referenceInside);
  DecorateEntry(item);
  for (const std::string& folder : leftOut) LeaveOut(DirectoriesListBox->row(item), folder);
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

void TTwinsiftForm::PreferencesButtonClicked() { EditSearchOptions(this, Options, *services_.Help, &Pictures); }

void TTwinsiftForm::AboutButtonClicked() { ShowAboutBox(this); }

void TTwinsiftForm::OpenStatusForm() {
  CloseStatusForm();
  StatusForm = new TStatusForm(this);
  connect(StatusForm, &TStatusForm::cancelRequested, this, [this] { cancel_.store(true); });
  StatusForm->show();
  emit statusFormOpened(StatusForm);
}

void TTwinsiftForm::CloseStatusForm() {
  delete StatusForm;
  StatusForm = nullptr;
}

SearchScope TTwinsiftForm::StartScope() const {
  SearchScope scope;
  scope.Reference = ReferenceDirectories();
  for (const std::string& folder : LeftOutDirectories()) scope.Exclude.push_back(GlobLiteral(folder));
  // Identical folders are found too, for the review's view of them; the
  // file groups still list the files inside them.
  scope.Folders = FolderSearch::Identical;
  scope.FolderFilesInGroups = true;
  // The store of what was read, always, in its default place: the window
  // has no setting for it.
  scope.Store.Mode = StoreMode::ReadWrite;
  if (Pictures.On) scope.Pictures = Pictures.Level;
  return scope;
}

void TTwinsiftForm::StartClick() {
  if (searching_) return;
  const std::vector<std::string> directories = SearchDirectories();
  const std::vector<std::string> references = ReferenceDirectories();
  // A reference folder's files are kept as a protected folder's are.
  std::vector<std::string> protectedFolders = ProtectedDirectories();
  protectedFolders.insert(protectedFolders.end(), references.begin(), references.end());
  SearchScope scope = StartScope();
  cancel_.store(false);
  scope.Cancel = &cancel_;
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
  QueuedProgress progress(this, services_.StatusFrame);
  UiThreadMessages messages(this, *services_.Messages);
  SearchResult result;
  std::exception_ptr failure;
  FileSystem& files = *services_.Files;
  std::unique_ptr<QThread> worker(QThread::create([&] {
    try {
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
  progress.stop();
  CloseStatusForm();
  if (failure) std::rethrow_exception(failure);
  // A stopped search changed nothing and says nothing: the window is as
  // it was before Start.
  if (result.Cancelled || result.Groups.empty()) return;

  // Disposal runs here, on this thread: the review dialog is a window.
  QtSummaryView summary(this);
  const DisposalServices disposal{*services_.Messages,
                                  *services_.Removal,
                                  *services_.Bin,
                                  [this, &result]() -> std::unique_ptr<ReviewDialog> {
                                    auto form = std::make_unique<TDeleteForm>(this, &result.Groups);
                                    form->setMessages(services_.Messages);
                                    form->setHelp(services_.Help);
                                    form->setPictureDecoder(services_.Pictures);
                                    return form;
                                  },
                                  UserDateTimeSeparators(),
                                  protectedFolders,
                                  &summary,
                                  &result.Folders,
                                  &result.Pictures};
  ProcessDuplicateGroups(result.Groups, options, disposal);
}

}  // namespace twinsift
