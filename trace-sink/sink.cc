#include "trace-sink/sink.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "libs/base/clock.h"
#include <pthread.h>

#include "libs/base/panic.h"
#include "trace-sink/span-scope.h"

namespace tolvane::trace_sink {
namespace {

constexpr auto kControlRetryStep = std::chrono::milliseconds(5);
// How long a flush waits for the console's lines at most.
constexpr auto kConsoleFlushLimit = std::chrono::milliseconds(1000);

// One answer, written once by the writer thread and read by the one requester.
template <class T>
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void put(T v) {
    {
      std::lock_guard lock(mu);
      if (!value) value = std::move(v);
    }
    cv.notify_all();
  }
  std::optional<T> wait_for(std::chrono::steady_clock::duration limit, const std::function<bool()>& gone) {
    std::unique_lock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!value) {
      if (gone()) return std::nullopt;
      if (cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        break;
    }
    return value;
  }
};

struct LineMessage {
  Level level;
  std::string text;
  std::string target;
};
struct FlushMessage {
  std::shared_ptr<Answer<bool>> answer;
};
struct ResetMessage {
  RotatingLogFile log_file;
  std::shared_ptr<Answer<Status>> answer;
};
using WriterMessage = std::variant<LineMessage, FlushMessage, ResetMessage>;

enum class SendResult { Sent, Full, Gone };

}  // namespace

class WriterQueue {
 public:
  SendResult try_send(WriterMessage m) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (gone_) return SendResult::Gone;
      if (items_.size() >= kWriterQueueCapacity) return SendResult::Full;
      items_.push_back(std::move(m));
      wake = receiver_waiting_;
    }
    // Only a sleeping writer needs the wake-up; a busy one finds the message on its next take.
    if (wake) cv_.notify_one();
    return SendResult::Sent;
  }
  // Takes everything queued, in order; blocks while there is nothing; false once the queue is closed.
  bool receive_all(std::deque<WriterMessage>& out) {
    std::unique_lock lock(mu_);
    receiver_waiting_ = true;
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    receiver_waiting_ = false;
    if (items_.empty()) return false;
    out.swap(items_);
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void mark_gone() {
    std::lock_guard lock(mu_);
    gone_ = true;
    items_.clear();
  }
  bool gone() {
    std::lock_guard lock(mu_);
    return gone_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WriterMessage> items_;
  bool closed_ = false;
  bool gone_ = false;
  bool receiver_waiting_ = false;
};

class SharedFilter {
 public:
  explicit SharedFilter(EnvFilter f) : filter_(std::move(f)), max_(static_cast<int>(filter_.max_level())) {}
  bool enabled(Level level, std::string_view target) const {
    if (logging::level_number(level) > max_.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(mu_);
    return filter_.enabled(level, target);
  }
  void replace(EnvFilter f) {
    std::unique_lock lock(mu_);
    filter_ = std::move(f);
    max_.store(static_cast<int>(filter_.max_level()));
  }

 private:
  mutable std::shared_mutex mu_;
  EnvFilter filter_;
  std::atomic<int> max_;
};

namespace {

struct Pipeline {
  std::shared_ptr<SharedFilter> filter;
  std::shared_ptr<WriterQueue> queue;
  std::shared_ptr<logging::Backend> bridge;  // the facade's backend while this pipeline is installed
  std::thread writer_thread;
};

std::atomic<Pipeline*> g_pipeline{nullptr};

// Pipelines once installed are never freed: a thread that raised an event may still hold one it
// loaded just before the sink was uninstalled. Kept here, they stay reachable.
void retire(std::unique_ptr<Pipeline> p) {
  static auto* mu = new std::mutex;
  static auto* retired = new std::vector<std::unique_ptr<Pipeline>>;
  std::lock_guard lock(*mu);
  retired->push_back(std::move(p));
}

void queue_file_line(Level level, std::string text, std::string target) {
  if (auto* p = g_pipeline.load()) (void)p->queue->try_send(LineMessage{level, std::move(text), std::move(target)});
}

// The notice the log file gets at the first console line dropped, so that a console that shows
// nothing explains itself there.
constexpr std::string_view kConsoleDropNotice =
    "[System] standard output is closed or not being read: console lines are dropped while it stays so; this "
    "file keeps every line";

// Console lines go out on a thread of their own, so that a standard output that is closed or not
// read never stops a thread that logs. Lines wait in a bounded buffer; a line that does not fit, or
// that the output refuses, is dropped and counted. Only this thread writes console lines, so they
// never interleave. Created on first use and never destroyed: the thread may sit in a write at exit.
class ConsoleWriter {
 public:
  static ConsoleWriter& instance() {
    static auto* writer = new ConsoleWriter;
    return *writer;
  }

  // Queues one line (with its line feed) without waiting for the output.
  void write(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (bytes_ + line.size() <= kConsoleBufferBytes) {
        bytes_ += line.size();
        lines_.push_back(std::move(line));
        if (!started_) start();
        cv_.notify_one();
        return;
      }
    }
    note_dropped(1);
  }

  // Waits until every queued line is written, at most `limit`, and not at all while the output has
  // not taken a write for a while (a reader that never reads).
  bool drain(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (!lines_.empty() || writing_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      if (writing_ && now - write_started_ > kStuckAfter) return false;
      idle_cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }

  [[nodiscard]] std::uint64_t dropped() const { return dropped_.load(); }

 private:
  static constexpr std::size_t kConsoleBufferBytes = 256 * 1024;
  static constexpr auto kStuckAfter = std::chrono::milliseconds(200);

  void start() {
    started_ = true;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      started_ = false;  // no thread now: the lines wait for the next try
    }
  }

  void note_dropped(std::uint64_t n) {
    if (n == 0) return;
    dropped_ += n;
    if (!noticed_.exchange(true)) queue_file_line(Level::Warn, std::string(kConsoleDropNotice), "app");
  }

  void loop() {
    pthread_setname_np(pthread_self(), "tvn-console");
    set_current_thread_name("tvn-console");
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        writing_ = false;
        idle_cv_.notify_all();
        cv_.wait(lock, [&] { return !lines_.empty(); });
        batch.swap(lines_);
        bytes_ = 0;
        writing_ = true;
        write_started_ = std::chrono::steady_clock::now();
      }
      std::string chunk;
      std::size_t in_chunk = 0;
      while (!batch.empty() || !chunk.empty()) {
        while (!batch.empty() && chunk.size() < 64 * 1024) {
          chunk += batch.front();
          batch.pop_front();
          ++in_chunk;
        }
        if (!write_all(chunk)) note_dropped(in_chunk);
        chunk.clear();
        in_chunk = 0;
        std::lock_guard lock(mu_);
        write_started_ = std::chrono::steady_clock::now();
      }
    }
  }

  // Blocks this thread only; false when the output refuses the text.
  static bool write_all(std::string_view rest) {
    while (!rest.empty()) {
      auto n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Someone made the output non-blocking: wait until it takes more.
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  bool started_ = false;
  bool writing_ = false;
  std::chrono::steady_clock::time_point write_started_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> noticed_{false};
};

void writer_loop(std::shared_ptr<WriterQueue> queue, std::unique_ptr<RotatingFileWriter> writer) {
  std::string name = std::string(kSinkLabel) + "-writer";
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  set_current_thread_name(name);
  std::deque<WriterMessage> batch;
  while (queue->receive_all(batch)) {
    for (auto& m : batch) {
      if (auto* line = std::get_if<LineMessage>(&m)) {
        writer->write(line->level, line->target, line->text);
      } else if (auto* flush = std::get_if<FlushMessage>(&m)) {
        discard(writer->flush(), "a log that cannot be written has no other place to report to");
        flush->answer->put(true);
      } else if (auto* reset = std::get_if<ResetMessage>(&m)) {
        reset->answer->put(writer->reconfigure(reset->log_file));
      }
    }
    batch.clear();
  }
  queue->mark_gone();
}

// Queues a control message, retrying every 5 ms while the queue is full, for at most `limit`.
bool send_writer_request(WriterQueue& queue, WriterMessage m, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    switch (queue.try_send(m)) {
      case SendResult::Sent: return true;
      case SendResult::Gone: return false;
      case SendResult::Full: break;
    }
    if (std::chrono::steady_clock::now() + kControlRetryStep >= deadline) return false;
    std::this_thread::sleep_for(kControlRetryStep);
  }
}

// Turns facade records into events with the location fields of a bridged record.
class FacadeBridge final : public logging::Backend {
 public:
  bool enabled(Level level, std::string_view target) const override { return event_enabled(level, target); }
  void write(const logging::Record& r) override {
    Event e;
    e.level = r.level;
    e.target = std::string(r.target);
    std::string module = r.file ? logging::module_path_of(r.file) : std::string();
    e.module_path = module;
    e.line = static_cast<std::uint32_t>(r.line);
    e.fields.push_back(Field{"message", r.message});
    e.fields.push_back(Field{"log.target", std::string(r.target)});
    if (r.file) {
      e.fields.push_back(Field{"log.module_path", module});
      e.fields.push_back(Field{"log.file", std::string(r.file)});
    }
    e.fields.push_back(Field{"log.line", static_cast<std::uint64_t>(r.line)});
    dispatch(e);
  }
  void flush() override {
    if (auto* p = g_pipeline.load()) {
      TraceSinkHandle h{p->queue, p->filter, nullptr};
      (void)flush_trace_writer(h);
    }
    (void)flush_console(kConsoleFlushLimit);
  }
};

thread_local std::uint64_t t_current_span = 0;
std::atomic<std::uint64_t> g_next_span{1};

// The observers of the live scopes: the current one and, through `previous`, the ones it covers.
// A count of the calls in progress lets a scope's end wait for them.
std::mutex g_span_observer_mu;
std::condition_variable g_span_observer_idle;
std::shared_ptr<SpanObserverScope::Slot>& current_span_observer() {
  static auto* current = new std::shared_ptr<SpanObserverScope::Slot>;  // spans may close while statics end
  return *current;
}

}  // namespace

Result<TraceSinkHandle> init_trace_sink(const RotatingLogFile& log_file, LevelFilter default_level) {
  auto env = logging::read_log_filter_env();
  std::optional<std::string_view> env_view;
  if (env) env_view = *env;
  auto directives = std::make_shared<const std::vector<FilterDirective>>(parse_filter_directives(env_view));
  auto level = choose_default_level(env_view, default_level);
  auto filter = std::make_shared<SharedFilter>(build_trace_filter(*directives, level));

  auto writer = RotatingFileWriter::create(log_file);
  if (!writer) return fail(writer.error());

  auto queue = std::make_shared<WriterQueue>();
  auto pipeline = std::make_unique<Pipeline>();
  pipeline->filter = filter;
  pipeline->queue = queue;
  try {
    pipeline->writer_thread = std::thread(writer_loop, queue, std::move(*writer));
  } catch (const std::system_error& e) {
    return fail(e.what());
  }

  pipeline->bridge = std::make_shared<FacadeBridge>();
  Pipeline* expected = nullptr;
  if (!g_pipeline.compare_exchange_strong(expected, pipeline.get())) {
    queue->close();
    pipeline->writer_thread.join();
    return fail("global event subscriber already set: a global default trace dispatcher has already been set");
  }
  // Installed until uninstalled, for the program the rest of the process. The writer thread stays
  // joinable: only an uninstall joins it, and an installed pipeline is never destroyed.
  auto bridge = pipeline->bridge;
  pipeline.release();
  // A program that ends by returning from main still shows its last console lines.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { (void)flush_console(kConsoleFlushLimit); }); });

  if (!logging::try_install_backend(std::move(bridge)))
    return fail("global log logger already set: attempted to set a logger after the logging system was already initialized");
  return TraceSinkHandle{queue, filter, directives};
}

Status uninstall_trace_sink(const TraceSinkHandle& handle) {
  Pipeline* p = g_pipeline.load();
  if (!p || !handle.sender || p->queue != handle.sender || !g_pipeline.compare_exchange_strong(p, nullptr))
    return fail("the trace sink of this handle is not installed");
  // The facade's backend goes only when it is still this sink's bridge; another installed since stays.
  if (logging::current_backend() == p->bridge) (void)logging::install_backend(nullptr);
  p->queue->close();
  if (p->writer_thread.joinable()) p->writer_thread.join();
  retire(std::unique_ptr<Pipeline>(p));
  return {};
}

Status reload_trace_filter(const TraceSinkHandle& handle, LevelFilter level) {
  static const std::vector<FilterDirective> none;
  auto next = build_trace_filter(handle.directives ? *handle.directives : none, level);
  auto filter = handle.filter.lock();
  if (!filter) return fail("failed to reload trace filter: subscriber no longer exists");
  filter->replace(std::move(next));
  return {};
}

bool flush_trace_writer(const TraceSinkHandle& handle, std::chrono::milliseconds limit) {
  if (!handle.sender) return false;
  auto answer = std::make_shared<Answer<bool>>();
  if (!send_writer_request(*handle.sender, FlushMessage{answer}, limit)) return false;
  auto queue = handle.sender;
  return answer->wait_for(limit, [&] { return queue->gone(); }).has_value();
}

Status reset_trace_writer(const TraceSinkHandle& handle, const RotatingLogFile& log_file,
                          std::chrono::milliseconds limit) {
  if (!handle.sender) return fail("log writer channel unavailable for reset");
  auto answer = std::make_shared<Answer<Status>>();
  if (!send_writer_request(*handle.sender, ResetMessage{log_file, answer}, limit))
    return fail("log writer channel unavailable for reset");
  auto queue = handle.sender;
  auto got = answer->wait_for(limit, [&] { return queue->gone(); });
  if (!got) return fail("timed out waiting for log writer reset!");
  return *got;
}

bool event_enabled(Level level, std::string_view target) {
  auto* p = g_pipeline.load();
  return p && p->filter->enabled(level, target);
}

void dispatch(const Event& e) {
  auto* p = g_pipeline.load();
  if (!p || !p->filter->enabled(e.level, e.target)) return;

  EventFieldCollector fields(true);
  fields.visit_all(e.fields);
  LogRecord console;
  console.level = e.level;
  console.target = e.target;
  if (fields.module_path()) {
    console.module_path = fields.module_path();
  } else if (!e.module_path.empty()) {
    console.module_path = e.module_path;
  }
  console.line = fields.line() ? fields.line() : (e.line ? std::optional<std::uint32_t>(e.line) : std::nullopt);
  console.message = fields.text();
  std::string line;
  console_line_format(line, clock().system_now(), console, console_thread_name());
  line += '\n';
  ConsoleWriter::instance().write(std::move(line));

  (void)p->queue->try_send(
      LineMessage{e.level, std::move(console.message), fields.target() ? *fields.target() : e.target});
}

bool flush_console(std::chrono::milliseconds limit) { return ConsoleWriter::instance().drain(limit); }

void emit(Level level, std::vector<Field> fields, std::source_location where) {
  auto target = logging::module_path_of(where.file_name());
  if (!event_enabled(level, target)) return;
  Event e{level, target, target, where.line(), std::move(fields)};
  dispatch(e);
}

Span::Span(std::string name, Level) : id_(g_next_span.fetch_add(1)), parent_(current_span_id()), name_(std::move(name)) {}
Span::Span(std::string name, std::vector<SpanField> fields, Level level) : Span(std::move(name), level) {
  fields_ = std::move(fields);
}
struct SpanObserverScope::Slot {
  SpanObserver observer;
  std::shared_ptr<Slot> previous;
  std::size_t calls = 0;  // under g_span_observer_mu
  bool ended = false;
};

SpanObserverScope::SpanObserverScope(SpanObserver observer) : slot_(std::make_shared<Slot>()) {
  slot_->observer = std::move(observer);
  std::lock_guard lock(g_span_observer_mu);
  slot_->previous = current_span_observer();
  current_span_observer() = slot_;
}

SpanObserverScope::~SpanObserverScope() {
  std::unique_lock lock(g_span_observer_mu);
  slot_->ended = true;
  // Out of the chain wherever it stands, so a scope ended out of order hides no other.
  auto* link = &current_span_observer();
  while (*link && *link != slot_) link = &(*link)->previous;
  if (*link) *link = slot_->previous;
  g_span_observer_idle.wait(lock, [this] { return slot_->calls == 0; });
}

Span::~Span() {
  std::shared_ptr<SpanObserverScope::Slot> slot;
  {
    std::lock_guard lock(g_span_observer_mu);
    slot = current_span_observer();
    if (!slot) return;
    ++slot->calls;
  }
  struct Done {
    SpanObserverScope::Slot& slot;
    ~Done() {
      std::lock_guard lock(g_span_observer_mu);
      if (--slot.calls == 0 && slot.ended) g_span_observer_idle.notify_all();
    }
  } done{*slot};
  if (slot->observer) slot->observer(*this);
}
void Span::record(std::string_view field, FieldValue value) {
  for (auto& f : fields_)
    if (f.name == field) {
      f.value = std::move(value);
      return;
    }
}
Span::Entered::Entered(const Span& span) : previous_(t_current_span) { t_current_span = span.id(); }
Span::Entered::~Entered() { t_current_span = previous_; }
std::uint64_t current_span_id() {
  if (t_current_span != 0) return t_current_span;
  if (!runtime::current_task_context()) return 0;
  return task_span().get().value_or(0);
}

const runtime::TaskLocal<std::uint64_t>& task_span() {
  static const auto* local = new runtime::TaskLocal<std::uint64_t>;  // never destroyed: tasks may outlive exit
  return *local;
}

}  // namespace tolvane::trace_sink
