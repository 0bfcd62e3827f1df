// Test doubles that record what the search shows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "MessageBoxes.h"
#include "Progress.h"

namespace twinsift::test {

// Records every progress call as one line: "open", "stage:TEXT",
// "detail:TEXT", "refresh", "close".
class RecordingProgress : public ProgressSink {
 public:
  std::vector<std::string> calls;
  void open() override { calls.push_back("open"); }
  void setStage(const std::string& t) override { calls.push_back("stage:" + t); }
  void setDetail(const std::string& t) override { calls.push_back("detail:" + t); }
  void refresh() override { calls.push_back("refresh"); }
  void close() override { calls.push_back("close"); }
  void warn(const std::string& t) override { calls.push_back("warn:" + t); }
};

// Answers every box with `answer` and records (text, title).
class RecordingMessages : public MessageBoxes {
 public:
  MessageResult answer = MessageResult::Ok;
  std::vector<std::pair<std::string, std::string>> shown;
  MessageResult show(const std::string& text, const std::string& title, MessageButtons) override {
    shown.emplace_back(text, title);
    return answer;
  }
};

}  // namespace twinsift::test
