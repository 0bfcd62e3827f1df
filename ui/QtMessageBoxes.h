// Message boxes as real modal windows.
#pragma once

#include "MessageBoxes.h"

namespace twinsift {

// A QMessageBox with the given text, title and buttons and no icon,
// application-modal: every other window of the program is disabled while it
// is open, and the window that was active is activated again afterwards.
// Answers the button pressed.
class QtMessageBoxes : public MessageBoxes {
 public:
  MessageResult show(const std::string& text, const std::string& title, MessageButtons buttons) override;
};

}  // namespace twinsift
