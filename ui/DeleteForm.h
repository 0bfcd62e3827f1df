// The Delete Duplicates dialog: the review log, in which the user highlights
// the files to remove.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <string>

#include "Disposal.h"

namespace twinsift {

class TDeleteForm : public QDialog, public ReviewDialog {
  Q_OBJECT
 public:
  explicit TDeleteForm(QWidget* owner = nullptr);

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

 protected:
  // No button is bound to Esc: it does nothing (a QDialog would reject).
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace twinsift
