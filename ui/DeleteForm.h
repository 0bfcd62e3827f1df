// The Delete Duplicates dialog: the review log, in which the user highlights
// the files to remove.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <string>

#include "Disposal.h"
#include "WindowParts.h"

namespace twinsift {

class TDeleteForm : public TFixedDialog, public ReviewDialog {
  Q_OBJECT
 public:
  // `groups`, when given, are the groups whose review log this dialog shows,
  // keepers already first; each line then tells its file's full name, size
  // and date in its tooltip. They must outlive the dialog.
  explicit TDeleteForm(QWidget* owner = nullptr, const GroupList* groups = nullptr);

  QListWidget* FilesListBox = nullptr;
  QPushButton* OKBitBtn = nullptr;
  QPushButton* KeepAllBitBtn = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;

  // ReviewDialog. Lines are bytes, decoded for display only; the logic keeps
  // the full names beside them and never reads a name back from the list.
  void addLine(const std::string& line) override;
  bool runModal() override;
  std::size_t lineCount() const override;
  bool isLineHighlighted(std::size_t index) const override;

 private:
  // The record shown on the next line, following the groups in the order
  // the review log lists them; null for a group's closing blank line.
  const TFileEntry* nextRecord();

  const GroupList* groups_;
  std::size_t group_ = 0;
  std::size_t member_ = 0;
  // Where the size column starts, in pixels from the text's left edge: 30
  // cells of the list's font, or more when a shown name is wider than that.
  qreal nameColumn_ = 0;
};

}  // namespace twinsift
