// What a removal did, shown once at its end: the totals, and every file
// that stayed with the reason, in one scrollable list.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "Disposal.h"

namespace twinsift {

class TSummaryForm : public QDialog {
  Q_OBJECT
 public:
  TSummaryForm(const DisposalSummary& summary, QWidget* owner = nullptr);

  QLabel* TotalsLabel = nullptr;
  QLabel* LeftLabel = nullptr;
  // One line per file left: "kept (read-only): /a/b".
  QListWidget* LeftListBox = nullptr;
  QPushButton* OKButton = nullptr;
};

// Shows each summary in a TSummaryForm, modally, over `owner`.
class QtSummaryView : public SummaryView {
 public:
  explicit QtSummaryView(QWidget* owner) : owner_(owner) {}
  void showSummary(const DisposalSummary& summary) override;

 private:
  QWidget* owner_;
};

}  // namespace twinsift
