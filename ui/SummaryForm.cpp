/*
 * Builds the summary dialog from a DisposalSummary: a capitalised totals sentence, a count of the
 * files left, their list, and an OK button. QtSummaryView makes one such dialog per summary and
 * runs it modally.
 */
#include "SummaryForm.h"

#include <QLocale>
#include <QVBoxLayout>

#include "WindowParts.h"

namespace twinsift {

TSummaryForm::TSummaryForm(const DisposalSummary& summary, QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("SummaryForm"));
  setWindowTitle(QStringLiteral("Delete Duplicates"));
  setFont(SansFont(11));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(this);

  QString totals = QString::fromUtf8(RemovedTotals(summary));
  // Only the first character is upper-cased; empty totals leave just ".".
  if (!totals.isEmpty()) totals[0] = totals[0].toUpper();
  TotalsLabel = new QLabel(totals + QLatin1Char('.'), this);
  TotalsLabel->setObjectName(QStringLiteral("TotalsLabel"));
  TotalsLabel->setTextFormat(Qt::PlainText);
  layout->addWidget(TotalsLabel);

  const std::size_t left = summary.Left.size();
  // There are three wordings, for 0, 1 and more. The C locale writes the count without group
  // separators, so 1234 shows as "1234".
  LeftLabel = new QLabel(left == 0 ? QStringLiteral("Nothing was left that was meant to go.")
                                   : (left == 1 ? QStringLiteral("1 file was left as it was:")
                                                : QStringLiteral("%1 files were left as they were:")
                                                      .arg(QLocale::c().toString(qulonglong(left)))),
                         this);
  LeftLabel->setObjectName(QStringLiteral("LeftLabel"));
  LeftLabel->setTextFormat(Qt::PlainText);
  layout->addWidget(LeftLabel);

  LeftListBox = new QListWidget(this);
  LeftListBox->setObjectName(QStringLiteral("LeftListBox"));
  LeftListBox->setUniformItemSizes(true);
  LeftListBox->setTextElideMode(Qt::ElideNone);
  for (const std::string& line : summary.Left) LeftListBox->addItem(DisplayLine(line));
  // The list is hidden when empty, and the smaller size below then fits just the labels and the
  // button.
  LeftListBox->setVisible(left != 0);
  layout->addWidget(LeftListBox, 1);

  OKButton = new QPushButton(QStringLiteral("&OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(OKButton, 0, Qt::AlignHCenter);
  resize(left == 0 ? QSize(420, 110) : QSize(600, 320));
}

void QtSummaryView::showSummary(const DisposalSummary& summary) {
  // The form lives on the stack: exec blocks until OK or a close, and the form is destroyed on
  // return.
  TSummaryForm form(summary, owner_);
  form.exec();
}

}  // namespace twinsift
