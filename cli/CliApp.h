#pragma once

#include <iosfwd>
#include <string>

namespace twinsift {

// Runs twinsift-cli with the given arguments; returns the exit status.
// `stderrIsTerminal` says whether progress may be drawn on `err`.
int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           bool stderrIsTerminal);

// Writes `bytes` as the inside of a JSON string: a byte that is not part of
// valid UTF-8 becomes \udcXX, so every path round-trips exactly.
void WriteJsonString(std::ostream& out, std::string_view bytes);

}  // namespace twinsift
