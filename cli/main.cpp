#include <csignal>
#include <iostream>
#include <ostream>
#include <unistd.h>

#include "CliApp.h"

namespace {

twinsift::CancelFlag interrupted{false};

// Ctrl+C, SIGTERM and SIGHUP only raise the flag: the search and the
// disposal stop at their next check, so no file is left half replaced.
extern "C" void OnInterrupt(int) { interrupted.store(true); }

}  // namespace

int main(int argc, char** argv) {
  twinsift::GuardStandardDescriptors();
  std::ios::sync_with_stdio(false);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaction(stop, &action, nullptr);
  // A reader that went away must not end the run unheard: the write fails
  // with EPIPE instead, is reported, and nothing is changed.
  std::signal(SIGPIPE, SIG_IGN);
  twinsift::DescriptorBuffer standardOutput(STDOUT_FILENO);
  std::ostream out(&standardOutput);
  return twinsift::RunCli(argc, argv, out, std::cerr, isatty(STDERR_FILENO) == 1, &interrupted);
}
