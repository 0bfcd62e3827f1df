// Message boxes as real modal windows.
#pragma once

#include "MessageBoxes.h"

class QMessageBox;

namespace twinsift {

// Takes the icons that some styles put on a box's standard buttons off
// them, so that every box's buttons are plain, as the system's boxes have
// them. Call after the buttons have been added.
void MakeButtonsPlain(QMessageBox& box);

// A QMessageBox with the given text, title and buttons and no icon,
// application-modal: every other window of the program is disabled while it
// is open, and the window that was active is activated again afterwards.
// Answers the button pressed.
class QtMessageBoxes : public MessageBoxes {
 public:
  MessageResult show(const std::string& text, const std::string& title, MessageButtons buttons) override;
};

}  // namespace twinsift
