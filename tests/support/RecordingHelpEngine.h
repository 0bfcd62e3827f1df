// A help engine that records the commands it is sent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "HelpEngine.h"

namespace twinsift::test {

class RecordingHelpEngine : public HelpEngine {
 public:
  std::string file;
  std::vector<std::pair<unsigned, std::uint32_t>> calls;  // (command, data)

  void setHelpFile(const std::string& path) override { file = path; }
  std::string helpFile() const override { return file; }
  bool help(unsigned command, std::uint32_t data) override {
    calls.emplace_back(command, data);
    return true;
  }
};

}  // namespace twinsift::test
