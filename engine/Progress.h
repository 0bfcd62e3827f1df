// The progress sink: the two lines of the status window that the stages of a
// search update. The search opens it before the scan and closes it before
// handing on the groups.
#pragma once

#include <cstdint>
#include <string>

namespace twinsift {

inline constexpr const char* kStageBuilding = "Building Files List";
inline constexpr const char* kStageSorting = "Sorting Files";
inline constexpr const char* kStageComparing = "Comparing Files";
inline constexpr const char* kDetailAdding = "Adding Files in ";

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void open() = 0;
  virtual void setStage(const std::string& text) = 0;
  // `text` may hold a path: bytes, decoded only for display. Empty blanks it.
  virtual void setDetail(const std::string& text) = 0;
  // New texts are shown only after a refresh.
  virtual void refresh() = 0;
  virtual void close() = 0;
  // True when a detail line would be shown now. Stages ask before building
  // a detail text, so a sink that shows few of them costs the search nothing.
  virtual bool wantsDetail() { return true; }

  // Counts for a progress bar. A sink that draws them answers wantsCounts()
  // true when it would draw now; only then do the stages work the counts
  // out, hand them on and refresh. Asked and called on the searching
  // thread only. A sink that draws no counts (the default) is never handed
  // any, and what it shows stays as it was.
  virtual bool wantsCounts() { return false; }
  // While listing: folders listed and files recorded so far.
  virtual void setListed(std::uint64_t /*folders*/, std::uint64_t /*files*/) {}
  // A warning the search gives once (the store of what was read can't be
  // used, and why): the window shows it on its status line; the command
  // line prints the search result's instead.
  virtual void warn(const std::string& /*text*/) {}
  // While comparing: bytes read so far, and the bytes the comparing will
  // read in all: those read plus a forecast of those still to read, from
  // what the files that share a size still need and how much of that the
  // files done so far needed (`compared` <= `inQuestion`, equal at the
  // end). The second shrinks as files are told apart and grows where files
  // must be read again to be confirmed.
  virtual void setCompared(std::uint64_t /*compared*/, std::uint64_t /*inQuestion*/) {}
  // While comparing, right before the counts it goes with: the seconds
  // the comparing still takes, or a negative number while the search
  // can't tell yet.
  virtual void setTimeLeft(double /*seconds*/) {}
};

class NullProgressSink : public ProgressSink {
 public:
  void open() override {}
  void setStage(const std::string&) override {}
  void setDetail(const std::string&) override {}
  void refresh() override {}
  void close() override {}
  bool wantsDetail() override { return false; }
};

}  // namespace twinsift
