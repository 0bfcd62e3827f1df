// Modal message boxes as the logic sees them. The desktop program answers
// with real boxes, the command line prints, tests answer as they like.
#pragma once

#include <string>

namespace twinsift {

// YesNo has Yes as the default button (Enter); YesNoDefaultNo has No, for
// questions whose Yes cannot be undone.
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoDefaultNo };
enum class MessageResult { Ok, Cancel, Yes, No };

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // `text` may hold a full name: bytes, decoded only for display.
  virtual MessageResult show(const std::string& text, const std::string& title,
                             MessageButtons buttons) = 0;
};

}  // namespace twinsift
