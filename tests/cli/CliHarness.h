// Runs twinsift-cli in-process with captured output.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "CliApp.h"

namespace twinsift::test {

// Exit status plus everything the run wrote to its output and error streams.
struct CliRun {
  int status;
  std::string out, err;
};

inline CliRun RunTool(std::vector<std::string> args) {
  // The program name goes in as argv[0]; the pointers below borrow from args, which lives until
  // RunCli returns.
  args.insert(args.begin(), "twinsift-cli");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = RunCli(static_cast<int>(argv.size()), argv.data(), out, err, false);
  return {status, out.str(), err.str()};
}

}  // namespace twinsift::test
