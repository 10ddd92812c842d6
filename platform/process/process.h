// Child processes: the core and the other helper programs run through this.
//
// A child is started with posix_spawn (arguments, environment, working folder; standard input from
// /dev/null; no descriptor of this process's but its three standard streams) and both of its output
// streams are read line by line into one ordered stream of events that ends with its termination:
// the exit code, or none when a signal killed it. The exit is watched through a pidfd, so no
// runtime thread blocks for a child's lifetime, and the child is reaped only there, so a kill never
// reaches a recycled pid.
//
// Every child leads a process group of its own, and a kill signals the whole group: the programs a
// child starts hold its output pipes and would otherwise keep running, and keep its end from being
// seen, after the child itself was killed. Waits come in a bounded form, since a program that moved
// out of the group can still hold the pipes.
//
// A child that must not outlive this program (the proxy core) asks for `die_with_parent`: it gets
// SIGKILL from the kernel when its parent goes, however the parent ends. That signal follows the
// thread that started the child, so such children are started from one thread of this layer that
// lives as long as the process. Its `ProcessGroup` handle kills the whole group when the last holder
// lets it go, so a child handed around between owners ends with the last of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task.h"

namespace tolvane::platform::process {

using runtime::Task;

struct Command {
  // A path (relative paths are taken from the caller's working folder) or a bare name looked up
  // in the PATH of the child's environment.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir{};
  // The child inherits this process's environment unless `clear_env`; then `env` is applied
  // (set or replace) and `env_remove` taken out.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> env{};
  std::vector<std::string> env_remove{};
  // SIGKILL when this process ends (PR_SET_PDEATHSIG), set in the child before it runs the program.
  bool die_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // the exit code; none when a signal ended it
  std::optional<int> signal;  // the signal that ended it
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  [[nodiscard]] bool success() const { return code == 0; }
};

struct Event {
  enum class Kind {
    Stdout,      // one line of standard output, without its line feed
    Stderr,      // one line of standard error, without its line feed
    Terminated,  // the last event: both streams ended and the child was reaped
  };
  Kind kind;
  std::string line;
  ExitStatus status;
};

class Child;

// Starts `program` (a path, run as it is) from the one thread that outlives every child, with the
// parent-death signal, in a process group of its own: its standard input and output the given
// descriptors (both above 2), its standard error /dev/null, this process's environment. The caller
// owns the child and reaps it. For a helper kept running between requests, whose pipes this process
// writes and reads itself. A failure answers the system's reason alone.
[[nodiscard]] Result<pid_t> spawn_piped_dying_with_parent(const std::string& program, int in_fd, int out_fd);

// The child's events read apart from the child's handle, so that a watcher can follow the output
// and the end while the handle itself is passed on, kept or dropped.
class EventStream {
 public:
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // The next event in order; nothing once `Terminated` has been delivered.
  Task<std::optional<Event>> next_event();

 private:
  friend class Child;
  explicit EventStream(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// The child's process group, killed with SIGKILL when the last holder of this handle lets it go
// (unless the child has ended and its output has closed, when the group's number may be reused).
class ProcessGroup {
 public:
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  [[nodiscard]] pid_t pgid() const { return pgid_; }

 private:
  friend class Child;
  ProcessGroup(std::shared_ptr<void> state, pid_t pgid) : state_(std::move(state)), pgid_(pgid) {}
  std::shared_ptr<void> state_;
  pid_t pgid_;
};

class Child {
 public:
  // Starts the child; its events are read on the runtime of the calling thread (else the shared
  // runtime). Fails with the system's reason when the program cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<Child>> spawn(const Command& command);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const;

  // The next event in order; nothing once `Terminated` has been delivered.
  Task<std::optional<Event>> next_event();
  // Skips the remaining lines and gives how the child ended, once its output has closed too.
  Task<ExitStatus> wait();
  // The same, waiting at most `limit` on the process clock; nothing when the child (or a program
  // still holding its output) runs on. The child is left as it is.
  Task<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds limit);
  // Ends the child and every process of its group with SIGKILL. A child that has ended and whose
  // output has closed is left alone.
  Status kill();

  // Hands the events to a stream of their own; `next_event` of the child gives nothing afterwards.
  [[nodiscard]] std::unique_ptr<EventStream> take_events();
  // The handle that kills the group on its last release; fails once the child has ended.
  [[nodiscard]] Result<std::shared_ptr<ProcessGroup>> group();

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Output {
  ExitStatus status;
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
};

// Runs a command to its end and collects both streams.
Task<Result<Output>> output(Command command);
// The same within `limit` on the process clock; past it the child's process group is killed and
// the result is an error of kind "timeout" naming the program and the limit.
Task<Result<Output>> output(Command command, std::chrono::nanoseconds limit);

}  // namespace tolvane::platform::process
