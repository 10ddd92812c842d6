#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "libs/runtime/sleep.h"
#include "libs/base/close-on-exec.h"

extern char** environ;

namespace tolvane::platform::process {
namespace asio = boost::asio;
namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
constexpr std::size_t kChannelCapacity = 256;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A descriptor closed with its owner.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

std::vector<std::string> child_environment(const Command& c) {
  std::vector<std::string> out;
  if (!c.clear_env)
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  auto drop = [&](std::string_view name) {
    std::erase_if(out, [&](const std::string& kv) {
      return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=';
    });
  };
  for (auto& [k, v] : c.env) {
    drop(k);
    out.push_back(k + "=" + v);
  }
  for (auto& k : c.env_remove) drop(k);
  return out;
}

// Resolves the program the way a shell would, but against the child's PATH.
Result<std::string> resolve_program(const Command& c, const std::vector<std::string>& env) {
  if (c.program.empty()) return fail("empty program name");
  if (c.program.find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(c.program, ec);
    return ec ? c.program : abs.string();
  }
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (auto& kv : env)
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + c.program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return fail(fmt::format("{}: {}", c.program, errno_text(ENOENT)));
}

// The signals a child starts with at their default action, whatever this process ignores or handles.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};

// The one thread that starts children with a parent-death signal. The kernel sends that signal when
// the starting thread ends, so a thread of the blocking pool (which may retire) must not start
// them; this one runs until the process ends and does nothing else.
class Launcher {
 public:
  static Launcher& instance() {
    static auto* launcher = new Launcher;  // never destroyed: its thread outlives every static
    return *launcher;
  }
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

struct LaunchPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int out_fd;
  int err_fd;  // -1: /dev/null
  const char* cwd;  // nullptr: stay
  int in_fd = -1;  // -1: /dev/null
};

// fork and exec with the parent-death signal set in between, answering 0 or the errno as
// posix_spawn does. Between the two only calls that are safe after a fork in a threaded process:
// everything the child needs was built before. An exec failure comes back through a close-on-exec
// pipe.
int fork_with_parent_death(pid_t* out, const LaunchPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The plan's descriptors are all above 2, so none is overwritten before it is moved.
    if (plan.in_fd >= 0) {
      ::dup2(plan.in_fd, 0);
    } else if (int null_fd = ::open("/dev/null", O_RDONLY); null_fd >= 0 && null_fd != 0) {
      ::dup2(null_fd, 0);
      ::close(null_fd);
    }
    ::dup2(plan.out_fd, 1);
    if (plan.err_fd >= 0) {
      ::dup2(plan.err_fd, 2);
    } else if (int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0 && null_fd != 2) {
      ::dup2(null_fd, 2);
      ::close(null_fd);
    }
    // The child keeps its three standard streams and nothing else of this process's; the report
    // pipe stays usable until the exec closes it.
    close_on_exec_from(3);
    int err = 0;
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) err = errno;
    if (err == 0) {
      ::execve(plan.program, plan.argv, plan.envp);
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // Also here, so that a kill of the group right after the start cannot come before the child's own.
  ::setpgid(pid, pid);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return child_errno;
  }
  *out = pid;
  return 0;
}

}  // namespace

Result<pid_t> spawn_piped_dying_with_parent(const std::string& program, int in_fd, int out_fd) {
  if (in_fd <= 2 || out_fd <= 2) return fail("the child's pipes must lie above the standard streams");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = program;
  char* argv[] = {name.data(), nullptr};
  LaunchPlan plan{program.c_str(), argv, envp.data(), out_fd, -1, nullptr, in_fd};
  pid_t pid = -1;
  const int rc = Launcher::instance().run([&] { return fork_with_parent_death(&pid, plan); });
  if (rc != 0) return fail(errno_text(rc));
  return pid;
}

struct Child::State : std::enable_shared_from_this<Child::State> {
  State(asio::io_context& io, pid_t p, int out_fd, int err_fd)
      : pid(p), out(io, out_fd), err(io, err_fd), events(io, kChannelCapacity) {}

  pid_t pid;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  Channel events;

  std::mutex mu;
  bool reaped = false;
  bool ended = false;     // reaped and both streams closed: nothing of the child is left
  bool finished = false;  // Terminated was delivered
  bool events_taken = false;  // an EventStream reads the events, not the Child
  ExitStatus status;

  // SIGKILL to the group and to the child itself, unless nothing of the child is left. Called with
  // `mu` held.
  Status kill_locked() {
    // Once reaped with its output closed, the group's number may belong to someone else.
    if (ended) return {};
    // While the output is open the group still has members, so its number is not reused yet.
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH)
      return fail(fmt::format("failed to kill process group {}: {}", pid, errno_text(errno)));
    // The child itself, also when it has moved to another group.
    if (!reaped && ::kill(pid, SIGKILL) != 0 && errno != ESRCH)
      return fail(fmt::format("failed to kill process {}: {}", pid, errno_text(errno)));
    return {};
  }

  Task<std::optional<Event>> next_event() {
    {
      std::lock_guard lock(mu);
      if (finished) co_return std::nullopt;
    }
    auto result = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(result)) co_return std::nullopt;
    std::optional<Event> ev(std::move(std::get<1>(result)));
    if (ev->kind == Event::Kind::Terminated) {
      std::lock_guard lock(mu);
      finished = true;
    }
    co_return ev;
  }

  // Hands one event to the reader; once the Child is gone, events are dropped but the streams are
  // still drained so the child never blocks on a full pipe.
  // Takes a named event: g++ 12 frees a braced aggregate temporary passed to a coroutine inside
  // co_await twice.
  Task<void> deliver(Event& ev) {
    co_await events.async_send(boost::system::error_code{}, std::move(ev),
                               asio::as_tuple(asio::use_awaitable));
  }

  Task<void> read_lines(asio::posix::stream_descriptor& stream, Event::Kind kind) {
    std::string pending;
    char buf[8192];
    for (;;) {
      auto result = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      auto ec = std::get<0>(result);
      auto n = std::get<1>(result);
      if (n > 0) {
        pending.append(buf, n);
        std::size_t start = 0;
        for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
          Event ev{kind, pending.substr(start, nl - start), {}};
          co_await deliver(ev);
          start = nl + 1;
        }
        pending.erase(0, start);
      }
      if (ec) break;
    }
    if (!pending.empty()) {
      Event ev{kind, std::move(pending), {}};
      co_await deliver(ev);
    }
    boost::system::error_code ignored;
    stream.close(ignored);
  }

  // Waits for the exit without reaping, then reaps under the lock that `kill` takes.
  Task<void> wait_exit() {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
      (void)co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::as_tuple(asio::use_awaitable));
    } else {
      // No pidfd (an old kernel): wait on a blocking thread instead.
      pid_t p = pid;
      (void)co_await runtime::spawn_blocking([p] {
        siginfo_t info{};
        while (::waitid(P_PID, p, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
      });
    }
    std::lock_guard lock(mu);
    // Reaping happens with the lock held, so kill never signals a pid that was already reaped.
    int wstatus = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      if (WIFEXITED(wstatus)) status.code = WEXITSTATUS(wstatus);
      if (WIFSIGNALED(wstatus)) status.signal = WTERMSIG(wstatus);
    }
    reaped = true;
  }

  // Takes its state by owner so that it outlives a Child dropped before the pump starts.
  static Task<void> pump(std::shared_ptr<State> self) {
    co_await self->run();
  }

  Task<void> run() {
    auto ex = co_await asio::this_coro::executor;
    namespace ae = asio::experimental;
    co_await ae::make_parallel_group(asio::co_spawn(ex, read_lines(out, Event::Kind::Stdout), asio::deferred),
                                     asio::co_spawn(ex, read_lines(err, Event::Kind::Stderr), asio::deferred),
                                     asio::co_spawn(ex, wait_exit(), asio::deferred))
        .async_wait(ae::wait_for_all(), asio::use_awaitable);
    ExitStatus s;
    {
      std::lock_guard lock(mu);
      ended = true;
      s = status;
    }
    Event last{Event::Kind::Terminated, {}, s};
    // No close here: closing a channel drops the events still buffered in it.
    co_await deliver(last);
  }
};

Result<std::unique_ptr<Child>> Child::spawn(const Command& command) {
  auto env = child_environment(command);
  auto program = TVN_TRY(resolve_program(command, env));

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(fmt::format("failed to create a pipe: {}", errno_text(errno)));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(fmt::format("failed to create a pipe: {}", errno_text(errno)));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // Nothing but the three standard streams: a descriptor another thread opens without
  // close-on-exec at this moment (an accepted socket, a library's file) stays with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd;
  if (command.working_dir) {
    cwd = command.working_dir->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  // The child starts with default signal handling and no blocked signals, whatever this process
  // ignores (SIGPIPE) or blocks, and leads a process group of its own (a kill reaches its children).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int s : kDefaultSignals) sigaddset(&defaults, s);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (command.die_with_parent) {
    LaunchPlan plan{program.c_str(), argv.data(), envp.data(), out_w.fd, err_w.fd,
                    command.working_dir ? cwd.c_str() : nullptr};
    rc = Launcher::instance().run([&] { return fork_with_parent_death(&pid, plan); });
  } else {
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (command.working_dir && rc == ENOENT && !std::filesystem::is_directory(*command.working_dir))
      return fail(fmt::format("failed to enter the working folder {}: {}", cwd, errno_text(rc)));
    return fail(fmt::format("failed to start {}: {}", command.program, errno_text(rc)));
  }
  out_w.reset();
  err_w.reset();

  auto& rt = runtime::current();
  auto state = std::make_shared<State>(rt.io(), pid, out_r.release(), err_r.release());
  runtime::spawn(rt, State::pump(state));
  return std::unique_ptr<Child>(new Child(state));
}

Child::~Child() {
  // Nobody reads any more: the pump goes on draining and reaping, dropping the events.
  bool taken;
  {
    std::lock_guard lock(state_->mu);
    taken = state_->events_taken;
  }
  if (!taken) {
    state_->events.close();
    // Closing wakes only waiting readers: a pump already waiting to hand over an event (the buffer
    // full) would wait for ever, its child blocked on a full pipe and never reaped.
    state_->events.cancel();
  }
}

pid_t Child::pid() const { return state_->pid; }

Task<std::optional<Event>> Child::next_event() {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->events_taken) co_return std::nullopt;
  }
  co_return co_await state->next_event();
}

std::unique_ptr<EventStream> Child::take_events() {
  {
    std::lock_guard lock(state_->mu);
    state_->events_taken = true;
  }
  return std::unique_ptr<EventStream>(new EventStream(state_));
}

Result<std::shared_ptr<ProcessGroup>> Child::group() {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return fail(fmt::format("process {} has already ended", state_->pid));
  return std::shared_ptr<ProcessGroup>(new ProcessGroup(state_, state_->pid));
}

EventStream::~EventStream() { std::static_pointer_cast<Child::State>(state_)->events.close(); }

Task<std::optional<Event>> EventStream::next_event() {
  auto state = std::static_pointer_cast<Child::State>(state_);
  co_return co_await state->next_event();
}

ProcessGroup::~ProcessGroup() {
  auto state = std::static_pointer_cast<Child::State>(state_);
  std::lock_guard lock(state->mu);
  (void)state->kill_locked();
}

Task<ExitStatus> Child::wait() {
  for (;;) {
    auto ev = co_await next_event();
    if (!ev) break;
    if (ev->kind == Event::Kind::Terminated) co_return ev->status;
  }
  std::lock_guard lock(state_->mu);
  co_return state_->status;
}

Task<std::optional<ExitStatus>> Child::wait_for(std::chrono::nanoseconds limit) {
  // A Terminated taken by a wait that the limit cancelled is still recorded by next_event, so a
  // later wait sees the end.
  auto op = wait();
  auto waited = co_await runtime::timeout(limit, std::move(op));
  if (!waited) co_return std::nullopt;
  co_return *waited;
}

Status Child::kill() {
  std::lock_guard lock(state_->mu);
  return state_->kill_locked();
}

namespace {
// Reads every event into `out` until Terminated.
Task<void> collect(Child& child, Output& out) {
  for (;;) {
    std::optional<Event> ev = co_await child.next_event();
    if (!ev) co_return;
    if (ev->kind == Event::Kind::Stdout) {
      out.stdout_lines.push_back(std::move(ev->line));
    } else if (ev->kind == Event::Kind::Stderr) {
      out.stderr_lines.push_back(std::move(ev->line));
    } else {
      out.status = ev->status;
      co_return;
    }
  }
}

std::string limit_text(std::chrono::nanoseconds limit) {
  if (limit % std::chrono::seconds(1) == std::chrono::nanoseconds(0))
    return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}
}  // namespace

Task<Result<Output>> output(Command command) {
  auto spawned = Child::spawn(command);
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  auto child = std::move(*spawned);
  Output out;
  co_await collect(*child, out);
  co_return out;
}

Task<Result<Output>> output(Command command, std::chrono::nanoseconds limit) {
  auto spawned = Child::spawn(command);
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  auto child = std::move(*spawned);
  Output out;
  auto op = runtime::timeout(limit, collect(*child, out));
  Status collected = co_await std::move(op);
  if (collected) co_return out;
  // Past the limit: the group goes; the dropped child is still drained and reaped.
  (void)child->kill();
  co_return std::unexpected(Error(ErrorKind::Timeout, fmt::format("{} did not finish within {}; it was stopped with the "
                                                         "processes it started",
                                                         command.program, limit_text(limit))));
}

}  // namespace tolvane::platform::process
