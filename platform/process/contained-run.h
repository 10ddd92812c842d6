// A child process run to its end under a watch on its resident memory, blocking the calling thread.
//
// The child gets its whole input on standard input and gives its whole answer on standard output;
// its standard error goes to /dev/null. While it runs, its resident size is read every millisecond
// or two, and the child is killed at once when the size passes the caller's bound, its answer grows
// past its bound or its time is up. So whatever the child allocates, and however (one native call
// that touches gigabytes as well as a loop), it never holds much more than the bound, and none of it
// is this process's memory. The address-space limit of the kernel cannot do this for programs whose
// allocator reserves far more address space than it uses.
//
// The program to run can be an image held in memory (`ExecutableImage`), so that a helper program
// travels inside the program that runs it and is never looked up on disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "platform/process/process.h"

namespace tolvane::platform::process {

// An executable file kept in an anonymous memory file of this process, read-only.
class ExecutableImage {
 public:
  // Copies `bytes` into a memory file named `name` (the name the system shows for the child).
  [[nodiscard]] static Result<ExecutableImage> from_bytes(std::span<const unsigned char> bytes, std::string_view name);
  ExecutableImage(ExecutableImage&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ExecutableImage& operator=(ExecutableImage&&) = delete;
  ExecutableImage(const ExecutableImage&) = delete;
  ~ExecutableImage();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit ExecutableImage(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ContainedCommand {
  const ExecutableImage* image = nullptr;  // the program
  std::vector<std::string> args;           // after the program's name
  std::string input;                       // standard input, closed after it
  std::size_t max_output_bytes = 0;
  std::size_t memory_limit_bytes = 0;  // resident size at which the child is killed
  std::chrono::nanoseconds time_limit{};
};

struct ContainedOutcome {
  enum class End {
    Exited,      // the child ended by itself (`status` says how)
    OverMemory,  // killed: its resident size passed the bound
    OverOutput,  // killed: its answer passed the bound
    OverTime,    // killed: its time was up
  };
  End end = End::Exited;
  ExitStatus status;
  std::string output;
  std::size_t peak_resident_bytes = 0;  // the child's own, from the kernel's account of it
};

// Runs the child to its end. Fails only when it cannot be started or watched.
[[nodiscard]] Result<ContainedOutcome> run_contained(ContainedCommand command);

}  // namespace tolvane::platform::process
