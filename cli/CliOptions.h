// twinsift-cli's command line: what the options ask for, read from the
// arguments and checked against each other before anything is searched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DisposalPlan.h"
#include "Groups.h"
#include "SearchScope.h"

namespace twinsift {

// Everything one command line asks for. The defaults are a terminal
// user's: content groups only, the store read and written, nothing changed.
struct CliSettings {
  CliSettings();

  SearchOptions Options;
  SearchScope Scope;
  DisposalRequest Request;
  std::string Format = "paths";
  std::string SystemDirectory;
  // The DIR arguments as given, in order.
  std::vector<std::string> Directories;
  bool ClearStore = false;
  bool Quiet = false;
  bool Verbose = false;
  bool Remove = false;
  bool Permanent = false;
  bool DryRun = false;
  // Given explicitly, for the checks that relate options to each other.
  bool MinSizeGiven = false, MaxSizeGiven = false;
  bool NoContentGiven = false, NamesGiven = false;

  bool folders() const { return Scope.Folders != FolderSearch::Off; }
  bool changesFiles() const { return Remove || Request.Link != LinkKind::None; }
};

// What reading the arguments came to.
struct ParsedCommandLine {
  enum class Outcome { Run, Help, Version, UsageError };
  Outcome What = Outcome::Run;
  // With UsageError: what is wrong, one line without the program's name.
  std::string Error;
};

// Reads `argv` (argv[0] is the program) into `settings`: GNU style, with
// long options, "--name=value" and "--name value", unambiguous
// abbreviations of long names, "--" ending the options, and DIR arguments
// anywhere. Stops at the first error, or at --help or --version. Uses
// getopt_long, whose state is global: not for two threads at once.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, CliSettings& settings);

// Checks the options against each other and the DIR arguments, and settles
// what follows from them (--folders compares contents; --permanent or the
// trash). Empty when the run may go on, else the usage error.
std::string ValidateSettings(CliSettings& settings);

// The text --help prints.
std::string_view UsageText();

// The long names the parser knows, in the table's order (for tests that
// keep the help, the manual page and the completion in step with it).
std::vector<std::string> LongOptionNames();

// `arg` as it may be echoed in a one-line message: at most `limit` bytes
// of it (cut at a character's end, "..." marking the cut), control
// characters and bytes that are not UTF-8 escaped.
std::string ShownArgument(std::string_view arg, std::size_t limit = 64);

// A size such as "10", "64K" or "2G" (powers of 1024); false when it is
// not one or does not fit in 64 bits.
bool ParseSize(const std::string& text, std::uint64_t& size);

}  // namespace twinsift
