// A helper program kept running between requests, each exchange with it under a watch on its
// resident memory, blocking the calling thread.
//
// The helper reads one request at a time on standard input and writes one answer on standard
// output, each as a frame: its length (eight bytes, little-endian) and its bytes. Its standard
// error goes to /dev/null. While an exchange runs, the helper's resident size is read every
// millisecond or two, and the helper is killed at once when the size passes the caller's bound, its
// answer grows past its bound or its time is up. So whatever the helper allocates, and however (one
// native call that touches gigabytes as well as a loop), it never holds much more than the bound,
// and none of it is this process's memory. The address-space limit of the kernel cannot do this for
// programs whose allocator reserves far more address space than it uses.
//
// The helper is started from its file, with the parent-death signal from the one thread of this
// layer that lives as long as the process, so no helper outlives the program, however it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "platform/process/process.h"

namespace tolvane::platform::process {

struct ContainedBounds {
  std::size_t max_output_bytes = 0;
  std::size_t memory_limit_bytes = 0;  // resident size at which the helper is killed
  std::chrono::nanoseconds time_limit{};
};

struct ContainedOutcome {
  enum class End {
    Answered,    // a whole answer came back; the helper runs on for the next request
    Exited,      // the helper ended by itself before it answered (`status` says how)
    OverMemory,  // killed: its resident size passed the bound
    OverOutput,  // killed: its answer passed the bound
    OverTime,    // killed: its time was up
  };
  End end = End::Answered;
  ExitStatus status;
  std::string output;
  std::size_t peak_resident_bytes = 0;  // the helper's own, from the kernel's account of it
};

class ContainedProcess {
 public:
  // Starts the program at `path`. Fails with the system's reason when it cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<ContainedProcess>> start(const std::string& path);
  // Kills the helper if it still runs, and reaps it.
  ~ContainedProcess();
  ContainedProcess(const ContainedProcess&) = delete;
  ContainedProcess& operator=(const ContainedProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether the helper still runs and can take a request (it has not ended or been killed).
  [[nodiscard]] bool running();
  // Its resident size now; 0 once it has gone.
  [[nodiscard]] std::size_t resident_bytes() const;
  // How the helper ended, once it has been reaped (by `running`, an exchange or its end): a helper
  // that ended before an exchange began is told by this.
  [[nodiscard]] std::optional<ExitStatus> exit_status() const;

  // Sends one request and waits for its answer under the bounds. Any end but `Answered` leaves the
  // helper ended and reaped. Fails only when the helper cannot be watched, or when it had already
  // gone before the exchange.
  [[nodiscard]] Result<ContainedOutcome> exchange(std::string_view request, const ContainedBounds& bounds);

 private:
  ContainedProcess(pid_t pid, int to_child, int from_child) : pid_(pid), to_child_(to_child), from_child_(from_child) {}
  void end(ContainedOutcome& outcome, bool kill);
  pid_t pid_;
  int to_child_;
  int from_child_;
  bool reaped_ = false;
  ExitStatus status_;
};

}  // namespace tolvane::platform::process
