#include "DeleteForm.h"

#include <QKeyEvent>
#include <QStyledItemDelegate>

#include "WindowParts.h"

namespace twinsift {
namespace {

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, QRect geometry) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(geometry);
  return button;
}

// Every line of the review log is 14 pixels high.
class FixedHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), 14};
  }
};

}  // namespace

TDeleteForm::TDeleteForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("DeleteForm"));
  setWindowTitle(QStringLiteral("Delete Duplicates"));
  setFont(SansFont(11));
  setFixedSize(506, 271);
  setSizeGripEnabled(false);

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
  FilesListBox->setItemDelegate(new FixedHeightDelegate(FilesListBox));
  FilesListBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FilesListBox->setTextElideMode(Qt::ElideNone);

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

  setTabOrder(FilesListBox, OKBitBtn);
  setTabOrder(OKBitBtn, KeepAllBitBtn);
  FilesListBox->setFocus();

  CentreOnPrimaryScreen(*this);
}

void TDeleteForm::addLine(const std::string& line) {
  FilesListBox->addItem(DisplayLine(line));
}

bool TDeleteForm::runModal() { return exec() == QDialog::Accepted; }

std::size_t TDeleteForm::lineCount() const { return static_cast<std::size_t>(FilesListBox->count()); }

bool TDeleteForm::isLineHighlighted(std::size_t index) const {
  const QListWidgetItem* item = FilesListBox->item(static_cast<int>(index));
  return item != nullptr && item->isSelected();
}

void TDeleteForm::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace twinsift
