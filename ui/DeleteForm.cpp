#include "DeleteForm.h"

#include <algorithm>

#include <QApplication>
#include <QDateTime>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QItemSelection>
#include <QMenu>
#include <QLocale>
#include <QPainter>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

#include "FileSystem.h"
#include "Listings.h"
#include "PictureReview.h"
#include "PictureThumbnails.h"
#include "QtMessageBoxes.h"
#include "Utf8.h"
#include "WindowParts.h"

namespace twinsift {
namespace {

// The number of characters of a review line's name column: the shown name,
// padded with blanks.
constexpr std::size_t kNameCharacters = 30;
// QString index in a line's text where the size column starts; -1 when the
// line has none (the blank line that ends a group).
constexpr int kColumnRole = Qt::UserRole;
// True on the line of a protected file: drawn greyed.
constexpr int kProtectedRole = Qt::UserRole + 1;
// On a group's first line: the length of the group's kind at the line's
// end (drawn in bold; a name group's in the warning colour); else absent.
constexpr int kKindRole = Qt::UserRole + 2;
constexpr int kNameGroupRole = Qt::UserRole + 3;

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, QRect geometry) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(geometry);
  return button;
}

// The byte length of the first `count` characters of `line` (a character
// is one UTF-8 sequence, or one byte that starts none, as the log counts
// them); npos when the line is shorter.
std::size_t CharactersPrefix(const std::string& line, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count; ++n) {
    if (at >= line.size()) return std::string::npos;
    const std::size_t len = Utf8SequenceLength(line, at);
    at += len == 0 ? 1 : len;
  }
  return at;
}

qreal CellWidth(const QFont& font) {
  return QFontMetricsF(font).horizontalAdvance(QString(int(kNameCharacters), QLatin1Char('0'))) / kNameCharacters;
}

// Draws each line in two parts: the name column, then the size and date
// from a fixed place, so that the columns stay aligned even where a name's
// characters are not one cell wide (Chinese and Japanese characters come
// from another face, with widths of their own). Every line is 14 pixels high.
class ReviewLineDelegate : public QStyledItemDelegate {
 public:
  ReviewLineDelegate(const qreal& nameColumn, QObject* parent)
      : QStyledItemDelegate(parent), nameColumn_(nameColumn) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QString text = index.data(Qt::DisplayRole).toString();
    const int column = index.data(kColumnRole).toInt();
    const QFontMetricsF metrics(option.font);
    const qreal width = column < 0 ? metrics.horizontalAdvance(text)
                                   : nameColumn_ + metrics.horizontalAdvance(text.mid(column));
    return {int(std::ceil(width)) + 2 * Margin(option), 14};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QPalette::ColorGroup group = !(opt.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (opt.state & QStyle::State_Active) ? QPalette::Active
                                                                             : QPalette::Inactive;
    painter->save();
    painter->setFont(opt.font);
    const bool greyed = index.data(kProtectedRole).toBool();
    painter->setPen(opt.palette.color(greyed ? QPalette::Disabled : group,
                                      (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText
                                                                           : QPalette::Text));
    const QRectF area = QRectF(opt.rect).adjusted(Margin(opt), 0, 0, 0);
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    const int column = index.data(kColumnRole).toInt();
    if (column < 0) {
      painter->drawText(area, flags, text);
    } else {
      const int kind = index.data(kKindRole).toInt();
      const QString rest = text.mid(column, text.size() - column - kind);
      painter->drawText(area, flags, text.left(column));
      const QRectF restArea = area.adjusted(nameColumn_, 0, 0, 0);
      painter->drawText(restArea, flags, rest);
      if (kind > 0) {
        QFont bold = opt.font;
        bold.setBold(true);
        painter->setFont(bold);
        if (index.data(kNameGroupRole).toBool() && !(opt.state & QStyle::State_Selected)) {
          painter->setPen(QColor(0xb0, 0x00, 0x00));
        }
        const qreal at = QFontMetricsF(opt.font).horizontalAdvance(rest);
        painter->drawText(restArea.adjusted(at, 0, 0, 0), flags, text.right(kind));
      }
    }
    painter->restore();
  }

 private:
  static int Margin(const QStyleOptionViewItem& option) {
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    return style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  }

  const qreal& nameColumn_;
};

// What a line's tooltip tells: `note` (when not empty) on a line of its
// own, then the full name (shown as DisplayLine shows it), the size and the
// date, as plain text.
// A file: URL that names `path` byte for byte (a name that is no UTF-8
// stays the same bytes, percent-encoded).
QUrl LocalFileUrl(const std::string& path) {
  return QUrl::fromEncoded(QByteArrayLiteral("file://") + QByteArray::fromStdString(path).toPercentEncoding("/"),
                           QUrl::StrictMode);
}

QString RecordToolTip(const TFileEntry& record, const QString& note) {
  const std::string full = record.FullName();
  const CivilTime t = CivilFromDate(record.Date);
  const QDateTime when(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
  QString text = QStringLiteral("%1\nSize: %2 bytes\nDate: %3")
                     .arg(DisplayLine(full), QLocale::c().toString(qulonglong(record.Size)),
                          when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
  if (!note.isEmpty()) text = note + QLatin1Char('\n') + text;
  // Tooltips take text that looks like markup as markup; a file name is
  // not. Lines break only where the text does.
  return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

}  // namespace

TDeleteForm::TDeleteForm(QWidget* owner, const GroupList* groups) : TFixedDialog(owner), groups_(groups) {
  setObjectName(QStringLiteral("DeleteForm"));
  setWindowTitle(QStringLiteral("Delete Duplicates"));
  setFont(SansFont(11));
  setFixedSize(506, 271);

  FilesListBox = new QListWidget(this);
  FilesListBox->setObjectName(QStringLiteral("FilesListBox"));
  FilesListBox->setGeometry(8, 48, 489, 185);
  QFont fixed(QStringLiteral("Courier New"));
  fixed.setPixelSize(11);
  fixed.setStyleHint(QFont::TypeWriter);
  fixed.setFixedPitch(true);
  FilesListBox->setFont(fixed);
  FilesListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FilesListBox->setUniformItemSizes(true);
  FilesListBox->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  nameColumn_ = CellWidth(fixed) * kNameCharacters;
  FilesListBox->setItemDelegate(new ReviewLineDelegate(nameColumn_, FilesListBox));
  FilesListBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FilesListBox->setTextElideMode(Qt::ElideNone);
  FoldersListBox = new QListWidget(this);
  FoldersListBox->setObjectName(QStringLiteral("FoldersListBox"));
  FoldersListBox->setGeometry(FilesListBox->geometry());
  FoldersListBox->setFont(fixed);
  FoldersListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FoldersListBox->setItemDelegate(new ReviewLineDelegate(nameColumn_, FoldersListBox));
  FoldersListBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FoldersListBox->setTextElideMode(Qt::ElideNone);
  FoldersListBox->hide();

  OKBitBtn = MakeButton(this, "OKBitBtn", "&OK", QRect(144, 240, 89, 25));
  KeepAllBitBtn = MakeButton(this, "KeepAllBitBtn", "&Cancel", QRect(272, 240, 89, 25));
  KeepAllBitBtn->setDefault(true);
  Label1 = MakePlainLabel(
      this, "Label1",
      QStringLiteral("Duplicate files are displayed in groups below. Highlight the files you want to delete"),
      QRect(8, 8, 489, 17));
  Label2 = MakePlainLabel(
      this, "Label2",
      QStringLiteral("and click OK and they will be deleted. Click Cancel to exit without deleting anything."),
      QRect(8, 24, 489, 17));

  connect(OKBitBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(KeepAllBitBtn, &QPushButton::clicked, this, &QDialog::reject);

  for (QListWidget* list : {FilesListBox, FoldersListBox}) {
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TDeleteForm::ShowHighlightCount);
  }

  OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  AskSavePlace = [this]() -> std::optional<std::pair<std::string, std::string>> {
    const QString paths = QStringLiteral("File names, one a line (*.txt)");
    const QString json = QStringLiteral("JSON (*.json)");
    QString chosen = paths;
    // The dialog's own question is off: an existing name is asked about
    // once, when the list is written.
    const QString name = QFileDialog::getSaveFileName(this, QStringLiteral("Save List As"), QString(),
                                                      paths + QStringLiteral(";;") + json, &chosen,
                                                      QFileDialog::DontConfirmOverwrite);
    if (name.isEmpty()) return std::nullopt;
    return std::make_pair(QFile::encodeName(name).toStdString(), std::string(chosen == json ? "json" : "paths"));
  };
  auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(f1, &QShortcut::activated, this, [this] {
    if (help_ != nullptr) help_->help(HELP_CONTEXT, kReviewHelpContext);
  });
  ownMessages_ = std::make_unique<QtMessageBoxes>();
  messages_ = ownMessages_.get();

  setTabOrder(FilesListBox, OKBitBtn);
  setTabOrder(OKBitBtn, KeepAllBitBtn);
  FilesListBox->setFocus();
}

const TFileEntry* TDeleteForm::nextRecord() {
  if (groups_ == nullptr || group_ >= groups_->size()) return nullptr;
  const DuplicateGroup& group = (*groups_)[group_];
  if (member_ < group.Members.size()) return &group.Members[member_++];
  ++group_;
  member_ = 0;
  return nullptr;
}

namespace {

// A review line whose tooltip is made when it is asked for. The record
// belongs to the group list, which outlives the dialog.
class ReviewLineItem : public QListWidgetItem {
 public:
  explicit ReviewLineItem(const QString& text) : QListWidgetItem(text) {}
  void setRecord(const TFileEntry* record) { record_ = record; }
  // A line of its own at the head of the tooltip.
  void setNote(const QString& note) { note_ = note; }
  // The line is a picture's: its tooltip begins with its thumbnail, made
  // by `thumbnails` (which outlives the item) when first asked for.
  void setThumbnails(PictureThumbnails* thumbnails) { thumbnails_ = thumbnails; }
  QVariant data(int role) const override {
    if (role == Qt::ToolTipRole && record_ != nullptr) {
      const QString text = RecordToolTip(*record_, note_);
      return thumbnails_ != nullptr ? thumbnails_->Html(*record_) + text : text;
    }
    return QListWidgetItem::data(role);
  }

 private:
  const TFileEntry* record_ = nullptr;
  QString note_;
  PictureThumbnails* thumbnails_ = nullptr;
};

}  // namespace

void TDeleteForm::addLine(const std::string& line) {
  auto* item = new ReviewLineItem(DisplayLine(line));
  const std::size_t split = CharactersPrefix(line, kNameCharacters);
  int column = -1;
  if (split != std::string::npos && split < line.size()) {
    // A name of printable ASCII is a cell a character in the fixed-pitch
    // face, never wider than the column it starts with; only other names
    // are measured (a review of many thousand lines fills in a moment).
    const bool plain = std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(split),
                                   [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    if (plain) {
      column = int(split);
    } else {
      const QString name = DisplayLine(line.substr(0, split));
      column = int(name.size());
      // The name column widens, in whole cells, to the widest name.
      const QFont font = FilesListBox->font();
      const qreal cell = CellWidth(font);
      const qreal width = std::ceil(QFontMetricsF(font).horizontalAdvance(name) / cell - 0.01) * cell;
      if (width > nameColumn_) {
        nameColumn_ = width;
        FilesListBox->doItemsLayout();
        FilesListBox->viewport()->update();
      }
    }
  }
  item->setData(kColumnRole, column);
  const TFileEntry* record = nextRecord();
  // Only where the line shows that record: a line that does not begin with
  // its shown name would make the order of records and lines disagree.
  if (record != nullptr) {
    const std::string shown = ShownName(record->FullName());
    if (line.compare(0, shown.size(), shown) == 0) item->setRecord(record);
  }
  FilesListBox->addItem(item);
}

bool TDeleteForm::runModal() { return exec() == QDialog::Accepted; }

std::size_t TDeleteForm::lineCount() const { return static_cast<std::size_t>(FilesListBox->count()); }

bool TDeleteForm::isLineHighlighted(std::size_t index) const {
  const QListWidgetItem* item = FilesListBox->item(static_cast<int>(index));
  return item != nullptr && item->isSelected();
}

void TDeleteForm::ShowHighlightCount() {
  QString title = QStringLiteral("Delete Duplicates");
  if (showingFolders_) {
    const qsizetype n = FoldersListBox->selectionModel()->selectedIndexes().size();
    title += QStringLiteral(" - %1 %2 highlighted").arg(n).arg(n == 1 ? "folder" : "folders");
  } else if (log_ != nullptr) {
    title += QStringLiteral(" - ") + QString::fromUtf8(HighlightSummary(*log_, CurrentHighlights()));
  }
  setWindowTitle(title);
}

void TDeleteForm::SaveListAs() {
  if (log_ == nullptr || log_->Groups == nullptr) return;
  const std::optional<std::pair<std::string, std::string>> place = AskSavePlace();
  if (!place) return;
  const auto& [path, format] = *place;
  Listing listing;
  listing.Groups = log_->Groups;
  const std::int64_t utcOffset = UtcOffsetAt(static_cast<std::int64_t>(std::time(nullptr)));
  int error = 0;
  SaveOutcome done = SaveListing(path, format, listing, utcOffset, false, &error);
  if (done == SaveOutcome::Exists) {
    if (messages_->show("The file named " + path + " already exists. Replace it?", "Save List As",
                        MessageButtons::YesNoDefaultNo) != MessageResult::Yes) {
      return;
    }
    done = SaveListing(path, format, listing, utcOffset, true, &error);
  }
  if (done == SaveOutcome::Failed) {
    messages_->show("Unable to save the list as " + path + ": " + std::strerror(error), "Save List As",
                    MessageButtons::Ok);
  }
}

void TDeleteForm::describeLines(const ReviewLog& log) {
  log_ = &log;
  ShowHighlightCount();
  // The lines are all in: every row as wide as the widest line (a group's
  // first line, which ends in its kind), so the list scrolls that far.
  FilesListBox->setGridSize(QSize(FilesListBox->sizeHintForColumn(0), 14));
  const int count = std::min(FilesListBox->count(), static_cast<int>(log.Lines.size()));
  for (int i = 0; i < count; ++i) DescribeLine(i);
}

void TDeleteForm::DescribeLine(int row) {
  const ReviewLog& log = *log_;
  auto* item = static_cast<ReviewLineItem*>(FilesListBox->item(row));
  const ReviewLine& line = log.Lines[std::size_t(row)];
  if (!line.IsFile()) return;
  item->setRecord(log.Record(std::size_t(row)));
  item->setNote(QString::fromUtf8(ReviewLineNote(log, std::size_t(row))));
  if (line.Protected) {
    // Not selectable: neither a click nor Ctrl+A highlights it.
    item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
    item->setData(kProtectedRole, true);
  }
  if (log.Groups == nullptr || line.Group >= log.Groups->size()) return;
  const GroupKind kind = (*log.Groups)[line.Group].Kind;
  if (kind == GroupKind::SimilarPictures) item->setThumbnails(&thumbnails_);
  if (line.Member == 0) {
    const QString words = QString::fromUtf8(GroupHeading(log, line.Group));
    if (item->text().endsWith(words)) {
      item->setData(kKindRole, int(words.size()));
      item->setData(kNameGroupRole, kind == GroupKind::Name);
    }
  }
}

bool TDeleteForm::eventFilter(QObject* watched, QEvent* event) {
  QListWidget* list = ShownList();
  if ((watched == FilesListBox->viewport() || watched == FoldersListBox->viewport()) &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick ||
       event->type() == QEvent::MouseButtonRelease) &&
      static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
    // The right button opens the menu and leaves the highlights as they
    // are (a list would otherwise highlight the line alone).
    return true;
  }
  if (event->type() == QEvent::ContextMenu && (watched == list || watched == list->viewport())) {
    auto* menuEvent = static_cast<QContextMenuEvent*>(event);
    const auto menu = [this](int row, const QPoint& at) {
      if (showingFolders_) {
        ShowFolderMenu(row, at);
      } else {
        ShowRulesMenu(row, at);
      }
    };
    if (menuEvent->reason() == QContextMenuEvent::Mouse) {
      // Pointer positions reach the list through its viewport.
      const QPoint at = list->viewport()->mapFromGlobal(menuEvent->globalPos());
      const QModelIndex index = list->indexAt(at);
      menu(index.isValid() ? index.row() : -1, menuEvent->globalPos());
    } else {
      const int row = list->currentRow();
      const QRect r = row >= 0 ? list->visualItemRect(list->item(row)) : QRect();
      menu(row, list->viewport()->mapToGlobal(r.isValid() ? r.bottomLeft() : QPoint(0, 0)));
    }
    return true;
  }
  return TFixedDialog::eventFilter(watched, event);
}

Highlights TDeleteForm::CurrentHighlights() const {
  Highlights h(static_cast<std::size_t>(FilesListBox->count()), false);
  for (const QModelIndex& index : FilesListBox->selectionModel()->selectedIndexes()) {
    if (index.row() >= 0 && std::size_t(index.row()) < h.size()) h[std::size_t(index.row())] = true;
  }
  return h;
}

void TDeleteForm::ApplyHighlights(const Highlights& highlights) {
  // One selection of ranges, so that a review of many thousand lines
  // changes at once.
  QItemSelection selection;
  const QAbstractItemModel* model = FilesListBox->model();
  for (std::size_t i = 0; i < highlights.size();) {
    if (!highlights[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < highlights.size() && highlights[end + 1]) ++end;
    selection.select(model->index(int(i), 0), model->index(int(end), 0));
    i = end + 1;
  }
  FilesListBox->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void TDeleteForm::ShowRulesMenu(int row, const QPoint& global) {
  if (log_ == nullptr) return;
  const std::size_t line = row >= 0 ? std::size_t(row) : log_->Lines.size();
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("ReviewMenu"));
  QAction* summary = menu.addAction(QString::fromUtf8(HighlightSummary(*log_, CurrentHighlights())));
  summary->setObjectName(QStringLiteral("HighlightedSummaryAction"));
  summary->setEnabled(false);
  menu.addSeparator();
  AddRuleActions(menu, line);
  menu.addSeparator();
  AddFileActions(menu, line);
  menu.exec(global);
}

void TDeleteForm::AddRuleActions(QMenu& menu, std::size_t line) {
  const ReviewLog& log = *log_;
  const bool onFile = log.Record(line) != nullptr;
  const bool pictures = std::any_of(log.Groups->begin(), log.Groups->end(),
                                    [](const DuplicateGroup& g) { return g.Kind == GroupKind::SimilarPictures; });
  // Each rule gives the whole new highlight state from the current one.
  const auto add = [&](const char* name, const char* text, bool enabled,
                       std::function<Highlights(const Highlights&)> rule) {
    QAction* action = menu.addAction(QString::fromLatin1(text));
    action->setObjectName(QString::fromLatin1(name));
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this, [this, rule] { ApplyHighlights(rule(CurrentHighlights())); });
  };
  add("HighlightAllButKeptAction", "Highlight &All But The Kept Copy", true,
      [&log](const Highlights&) { return HighlightAllButKept(log); });
  add("HighlightInFolderAction", "Highlight Copies &In This Folder", onFile,
      [&log, line](const Highlights& h) { return HighlightCopiesInFolder(log, h, line, false); });
  add("HighlightBelowFolderAction", "Highlight Copies &Below This Folder", onFile,
      [&log, line](const Highlights& h) { return HighlightCopiesInFolder(log, h, line, true); });
  menu.addSeparator();
  add("KeepThisCopyAction", "&Keep This Copy", onFile,
      [&log, line](const Highlights& h) { return KeepThisCopy(log, h, line); });
  add("KeepNewestAction", "Keep The &Newest In Each Group", true,
      [&log](const Highlights&) { return KeepNewestInEachGroup(log); });
  if (pictures) {
    add("KeepLargestPictureAction", "Keep The Lar&gest Picture In Each Group", true,
        [&log](const Highlights& h) { return KeepLargestPictureInEachGroup(log, h); });
  }
  add("KeepOldestAction", "Keep The &Oldest In Each Group", true,
      [&log](const Highlights&) { return KeepOldestInEachGroup(log); });
  menu.addSeparator();
  add("ClearHighlightsAction", "&Clear Highlights", true, [&log](const Highlights&) { return ClearHighlights(log); });
}

void TDeleteForm::AddFileActions(QMenu& menu, std::size_t line) {
  const TFileEntry* record = log_->Record(line);
  const auto open = [&](const char* name, const char* text, std::string path) {
    QAction* action = menu.addAction(QString::fromLatin1(text));
    action->setObjectName(QString::fromLatin1(name));
    action->setEnabled(record != nullptr);
    connect(action, &QAction::triggered, this, [this, path] { OpenUrl(LocalFileUrl(path)); });
  };
  open("OpenFileAction", "Open Fil&e", record ? record->FullName() : std::string());
  open("OpenFolderAction", "Open Containing Fol&der", record ? record->Path() : std::string());
  QAction* save = menu.addAction(QStringLiteral("&Save List As..."));
  save->setObjectName(QStringLiteral("SaveListAction"));
  connect(save, &QAction::triggered, this, &TDeleteForm::SaveListAs);
  if (folders_ != nullptr) {
    menu.addSeparator();
    QAction* show = menu.addAction(QStringLiteral("Show Identical Fo&lders"));
    show->setObjectName(QStringLiteral("ShowFoldersAction"));
    show->setCheckable(true);
    connect(show, &QAction::triggered, this, [this] { ShowFolders(true); });
  }
}

namespace {

// A folder's line: its shown name padded to 30 characters, its bytes as a
// file's size, and how many files it holds.
std::string FolderLine(const ReportedFolder& f) {
  std::string line = ShownName(f.FullName());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t len = Utf8SequenceLength(line, i);
    i += len == 0 ? 1 : len;
    ++chars;
  }
  if (chars < kNameCharacters) line.append(kNameCharacters - chars, ' ');
  char rest[64];
  std::snprintf(rest, sizeof rest, " %12llu %llu %s", static_cast<unsigned long long>(f.Bytes),
                static_cast<unsigned long long>(f.FileCount), f.FileCount == 1 ? "file" : "files");
  return line + rest;
}

}  // namespace

void TDeleteForm::describeFolders(const FolderPlan& plan) {
  folders_ = &plan;
  FoldersListBox->clear();
  folderOfRow_.clear();
  for (std::size_t g = 0; g < plan.Groups.size(); ++g) {
    const FolderGroup& group = *plan.Groups[g].Group;
    for (std::size_t m = 0; m < group.Members.size(); ++m) {
      const ReportedFolder& f = group.Members[m];
      const FolderFate fate = plan.Groups[g].Members[m];
      const std::string line = FolderLine(f);
      auto* item = new QListWidgetItem(DisplayLine(line));
      const std::size_t split = CharactersPrefix(line, kNameCharacters);
      item->setData(kColumnRole, split == std::string::npos ? -1 : int(DisplayLine(line.substr(0, split)).size()));
      const bool goes = fate == FolderFate::Trash || fate == FolderFate::Remove;
      QString tip = DisplayLine(f.FullName()) +
                    QStringLiteral("\n%1 files, %2 bytes").arg(f.FileCount).arg(QLocale::c().toString(qulonglong(f.Bytes)));
      if (!goes) {
        // Kept whatever is highlighted: the folder its group keeps, or one
        // the plan keeps for a reason of its own.
        item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        item->setData(kProtectedRole, fate != FolderFate::Keep);
        tip = QString::fromUtf8(m == 0 && fate == FolderFate::Keep ? "kept: the folder its group keeps"
                                                                   : FolderFateLabel(fate)) +
              QLatin1Char('\n') + tip;
      }
      item->setToolTip(QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(tip.toHtmlEscaped()));
      FoldersListBox->addItem(item);
      folderOfRow_.emplace_back(g, m);
    }
    auto* blank = new QListWidgetItem(QString());
    blank->setData(kColumnRole, -1);
    blank->setFlags(blank->flags() & ~Qt::ItemIsSelectable);
    FoldersListBox->addItem(blank);
    folderOfRow_.emplace_back(plan.Groups.size(), 0);
  }
}

bool TDeleteForm::isFolderHighlighted(std::size_t group, std::size_t member) const {
  for (std::size_t row = 0; row < folderOfRow_.size(); ++row) {
    if (folderOfRow_[row] == std::make_pair(group, member)) {
      const QListWidgetItem* item = FoldersListBox->item(int(row));
      return item != nullptr && item->isSelected() && (item->flags() & Qt::ItemIsSelectable);
    }
  }
  return false;
}

void TDeleteForm::ShowFolders(bool on) {
  if (folders_ == nullptr) on = false;
  showingFolders_ = on;
  FilesListBox->setVisible(!on);
  FoldersListBox->setVisible(on);
  ShownList()->setFocus();
  setTabOrder(ShownList(), OKBitBtn);
  ShowHighlightCount();
}

void TDeleteForm::ShowFolderMenu(int row, const QPoint& global) {
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("FolderMenu"));
  QAction* all = menu.addAction(QStringLiteral("Highlight &All But The Kept Copy"));
  all->setObjectName(QStringLiteral("HighlightAllButKeptAction"));
  connect(all, &QAction::triggered, this, [this] {
    QItemSelection selection;
    for (int i = 0; i < FoldersListBox->count(); ++i) {
      if (FoldersListBox->item(i)->flags() & Qt::ItemIsSelectable) {
        selection.select(FoldersListBox->model()->index(i, 0), FoldersListBox->model()->index(i, 0));
      }
    }
    FoldersListBox->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  });
  QAction* clear = menu.addAction(QStringLiteral("&Clear Highlights"));
  clear->setObjectName(QStringLiteral("ClearHighlightsAction"));
  connect(clear, &QAction::triggered, FoldersListBox, &QListWidget::clearSelection);
  menu.addSeparator();
  const bool onFolder = row >= 0 && std::size_t(row) < folderOfRow_.size() &&
                        folderOfRow_[std::size_t(row)].first < folders_->Groups.size();
  QAction* open = menu.addAction(QStringLiteral("Open Fol&der"));
  open->setObjectName(QStringLiteral("OpenFolderAction"));
  open->setEnabled(onFolder);
  if (onFolder) {
    const auto [g, m] = folderOfRow_[std::size_t(row)];
    const std::string path = folders_->Groups[g].Group->Members[m].FullName();
    connect(open, &QAction::triggered, this, [this, path] { OpenUrl(LocalFileUrl(path)); });
  }
  menu.addSeparator();
  QAction* show = menu.addAction(QStringLiteral("Show Identical Fo&lders"));
  show->setObjectName(QStringLiteral("ShowFoldersAction"));
  show->setCheckable(true);
  show->setChecked(true);
  connect(show, &QAction::triggered, this, [this] { ShowFolders(false); });
  menu.exec(global);
}

}  // namespace twinsift
