#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "SearchScope.h"

namespace twinsift {

// The exit status of a run stopped by its cancellation flag (Ctrl+C).
inline constexpr int kInterruptedStatus = 130;

// Runs twinsift-cli with the given arguments; returns the exit status.
// `stderrIsTerminal` says whether progress may be drawn on `err`. Once
// `cancel` (may be null) is set, a search stops and prints nothing more,
// and a removal or replacement finishes the file in hand, does nothing
// more and reports what it did; the status is then kInterruptedStatus.
int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool stderrIsTerminal,
           const CancelFlag* cancel = nullptr);

// Writes `bytes` as the inside of a JSON string: a byte that is not part of
// valid UTF-8 becomes \udcXX, so every path round-trips exactly.
void WriteJsonString(std::ostream& out, std::string_view bytes);

}  // namespace twinsift
