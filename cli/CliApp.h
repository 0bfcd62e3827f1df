#pragma once

#include <iosfwd>
#include <streambuf>
#include <string>
#include <string_view>

#include "FileSystem.h"
#include "SearchScope.h"

namespace twinsift {

// The exit status of a run stopped by its cancellation flag (Ctrl+C,
// SIGTERM or SIGHUP alike).
inline constexpr int kInterruptedStatus = 130;
// The exit status of bad usage, and of a run whose standard output could
// not take everything written to it.
inline constexpr int kUsageStatus = 2;

// Runs twinsift-cli with the given arguments; returns the exit status.
// `stderrIsTerminal` says whether progress may be drawn on `err`. Once
// `cancel` (may be null) is set, a search stops and prints nothing more,
// and a removal or replacement finishes the file in hand, does nothing
// more and reports what it did; the status is then kInterruptedStatus.
// When `out` is bad once the listing has been written and flushed, the run
// says so on `err`, ends with kUsageStatus and changes nothing: with
// --delete or --link that check comes before any file is touched.
// `clock` tells the search when it starts (the store of what was read
// takes no file changed just before).
int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool stderrIsTerminal,
           const CancelFlag* cancel = nullptr, const Clock& clock = SystemClock());

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so no
// file the run opens takes its number: a listing meant for a closed
// standard output must fail (EBADF: standard output's stand-in is open for
// reading only), not land in a directory handle or the store. Call first.
void GuardStandardDescriptors();

// A stream buffer writing to a file descriptor that keeps the errno of the
// first write that failed (0 while none has), so the failure can be named.
// A closed pipe gives EPIPE only where SIGPIPE is ignored; otherwise the
// signal ends the process first. After a failure every later write fails
// too: nothing is written past a gap. Holds no descriptor of its own.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd);
  ~DescriptorBuffer() override;
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool drain();

  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};


}  // namespace twinsift
