// The help engine as the program's windows see it: help commands with one
// number of data each, in the manner of the classic help call. The desktop
// program answers with its help window and pop-ups; tests record.
#pragma once

#include <cstdint>
#include <string>

namespace twinsift {

// Help commands. Values are fixed; the help file's topics are keyed by the
// context numbers that HELP_CONTEXT and HELP_CONTEXTPOPUP carry.
inline constexpr unsigned HELP_CONTEXT = 1;       // data: context number; opens that topic
inline constexpr unsigned HELP_CONTENTS = 3;      // data: 0; opens the contents
inline constexpr unsigned HELP_CONTEXTPOPUP = 8;  // data: context number; topic as a pop-up
inline constexpr unsigned HELP_SETPOPUP_POS = 0xd;  // data: PopupPosition(x, y) for the next pop-up

// Packs a screen point as HELP_SETPOPUP_POS wants it: x in the low 16 bits,
// y in the high 16 bits, each as a signed 16-bit number.
inline std::uint32_t PopupPosition(int x, int y) {
  return (static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16) |
         static_cast<std::uint16_t>(x);
}
inline int PopupPositionX(std::uint32_t data) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(data & 0xffff));
}
inline int PopupPositionY(std::uint32_t data) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(data >> 16));
}

class HelpEngine {
 public:
  virtual ~HelpEngine() = default;
  // The help file that later commands use (a path, bytes).
  virtual void setHelpFile(const std::string& path) = 0;
  virtual std::string helpFile() const = 0;
  // Sends one command. False when the engine did not understand it; a help
  // file that is missing or lacks the topic is reported by the engine
  // itself, to the user, and still counts as handled.
  virtual bool help(unsigned command, std::uint32_t data) = 0;
};

}  // namespace twinsift
