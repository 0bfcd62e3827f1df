/*
 * Shows a plain-text message box with no icon and the requested buttons, waits for it modally, and
 * maps the pressed button back to a MessageResult. Afterwards it hands activation back to the
 * window that was active before.
 */
#include "QtMessageBoxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "WindowParts.h"

namespace twinsift {

// Clears the icon of each button present at the call; buttons added later keep theirs.
void MakeButtonsPlain(QMessageBox& box) {
  for (QAbstractButton* button : box.buttons()) button->setIcon(QIcon());
}

MessageResult QtMessageBoxes::show(const std::string& text, const std::string& title, MessageButtons buttons) {
  // QPointer turns null if that window is destroyed while the box is open, so the reactivation at
  // the end skips it.
  QPointer<QWidget> wasActive = QApplication::activeWindow();
  QMessageBox box;
  box.setObjectName(QStringLiteral("MessageBox"));
  box.setIcon(QMessageBox::NoIcon);
  box.setWindowModality(Qt::ApplicationModal);
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(DisplayLine(title));
  // The text may hold a full name: shown as every window shows names.
  box.setText(DisplayLine(text));

  // The first button is the default, as the system's boxes have it, unless
  // the buttons say otherwise.
  QPushButton* first = nullptr;
  switch (buttons) {
    case MessageButtons::Ok:
      first = box.addButton(QMessageBox::Ok);
      break;
    case MessageButtons::OkCancel:
      first = box.addButton(QMessageBox::Ok);
      box.addButton(QMessageBox::Cancel);
      break;
    case MessageButtons::YesNo:
      first = box.addButton(QMessageBox::Yes);
      box.addButton(QMessageBox::No);
      break;
    case MessageButtons::YesNoDefaultNo:
      box.addButton(QMessageBox::Yes);
      first = box.addButton(QMessageBox::No);
      break;
  }
  // For YesNoDefaultNo `first` is the No button, so Enter answers No.
  box.setDefaultButton(first);
  MakeButtonsPlain(box);
  box.exec();

  MessageResult result = MessageResult::Cancel;
  // A button other than Ok, Yes or No, or a box closed without one, maps by the button set: No for
  // yes/no boxes, Ok for a lone Ok button, and Cancel otherwise.
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok: result = MessageResult::Ok; break;
    case QMessageBox::Yes: result = MessageResult::Yes; break;
    case QMessageBox::No: result = MessageResult::No; break;
    default: result = buttons == MessageButtons::YesNo || buttons == MessageButtons::YesNoDefaultNo ? MessageResult::No
                      : buttons == MessageButtons::Ok  ? MessageResult::Ok
                                                       : MessageResult::Cancel;
  }
  if (wasActive) wasActive->activateWindow();
  return result;
}

}  // namespace twinsift
