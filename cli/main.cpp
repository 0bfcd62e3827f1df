#include <csignal>
#include <iostream>
#include <unistd.h>

#include "CliApp.h"

namespace {

twinsift::CancelFlag interrupted{false};

// Ctrl+C only raises the flag: the search and the disposal stop at their
// next check, so no file is left half replaced.
extern "C" void OnInterrupt(int) { interrupted.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  return twinsift::RunCli(argc, argv, std::cout, std::cerr, isatty(STDERR_FILENO) == 1, &interrupted);
}
