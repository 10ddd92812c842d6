/*
 * Formats log lines, gathers them in memory and appends them to a current file that is renamed
 * aside when the next line would not fit. RotatingFileWriter is a thin front for Sink, whose
 * inherited mutex_ guards the file and buffer, while bg_mu_ guards what the flusher and cleaner
 * threads share with it. Where both locks are held, mutex_ is taken first. The file is opened
 * before the threads start, and stopping joins the threads before the last write and the close.
 */
#include "trace-sink/rotating-file-writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "libs/base/clock.h"
#include "trace-sink/fields.h"

namespace tolvane::trace_sink {
namespace fs = std::filesystem;

// parse_rotated_name reads these names back, so a change of the pattern has to be made in both
// places.
std::string RotatingLogFile::file_name(std::string_view infix) const {
  std::string out = base_name;
  if (!base_name.empty()) out += '_';
  out += infix;
  out += ".log";
  return out;
}

namespace {

spdlog::level::level_enum to_spdlog(logging::Level l) {
  switch (l) {
    case logging::Level::Trace: return spdlog::level::trace;
    case logging::Level::Debug: return spdlog::level::debug;
    case logging::Level::Info: return spdlog::level::info;
    case logging::Level::Warn: return spdlog::level::warn;
    case logging::Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}
// Reverses to_spdlog for the five levels; spdlog's critical folds into Error, and anything else
// counts as Info.
logging::Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return logging::Level::Trace;
    case spdlog::level::debug: return logging::Level::Debug;
    case spdlog::level::warn: return logging::Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return logging::Level::Error;
    default: return logging::Level::Info;
  }
}

// Renders one record with the chosen layout and the "\n" line ending.
class LayoutFormatter final : public spdlog::formatter {
 public:
  explicit LayoutFormatter(LineLayout layout) : layout_(layout) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    LogRecord r;
    r.level = from_spdlog(msg.level);
    // The target travels as spdlog's logger name; RotatingFileWriter::write puts it there.
    r.target = std::string(msg.logger_name.data(), msg.logger_name.size());
    r.message = std::string(msg.payload.data(), msg.payload.size());
    std::string line;
    if (layout_ == LineLayout::Level) {
      level_line_format(line, msg.time, r);
    } else {
      message_line_format(line, msg.time, r);
    }
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LayoutFormatter>(layout_); }

 private:
  LineLayout layout_;
};

// "YYYY-MM-DD_HH-MM-SS" optionally followed by "_N".
struct StampKey {
  std::string stamp;
  unsigned long counter = 0;
  // Stamps compare as text, which is time order because the fields have fixed width and run from
  // year to second. Counters compare as numbers, so "_10" comes after "_2".
  bool operator<(const StampKey& o) const { return stamp != o.stamp ? stamp < o.stamp : counter < o.counter; }
};
// With the base name "sidecar", "sidecar_2025-03-02_14-05-09_2.log" gives the stamp
// "2025-03-02_14-05-09" and counter 2. With an empty base name the same file is refused at its
// first letter, so two such logs can share a folder without deleting each other's files. The
// current file never matches, as "latest" is shorter than a stamp.
std::optional<StampKey> parse_rotated_name(const RotatingLogFile& log_file, const std::string& name) {
  std::string prefix = log_file.base_name.empty() ? "" : log_file.base_name + "_";
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  std::string_view mid(name);
  mid.remove_prefix(prefix.size());
  mid.remove_suffix(4);
  static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
  if (mid.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = mid[i] >= '0' && mid[i] <= '9';
    if (shape[i] == 'd' ? !digit : mid[i] != shape[i]) return std::nullopt;
  }
  // A name without a suffix keeps counter 0 and so sorts before "_1" of the same second.
  StampKey key{std::string(mid.substr(0, shape.size())), 0};
  auto rest = mid.substr(shape.size());
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '_') return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
    key.counter = std::stoul(std::string(rest.substr(1)));
  }
  return key;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// A folder that cannot be read yields an empty list, not an error, and a listing that fails midway
// yields what was found so far.
std::vector<fs::path> rotated_files(const RotatingLogFile& log_file) {
  std::vector<std::pair<StampKey, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(log_file.directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (auto key = parse_rotated_name(log_file, it->path().filename().string())) found.emplace_back(*key, it->path());
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

class RotatingFileWriter::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // level_ is set from log_file_, not from the moved-from parameter; this relies on log_file_
  // being declared before level_.
  explicit Sink(RotatingLogFile log_file) : log_file_(std::move(log_file)), level_(static_cast<int>(log_file_.level)) {
    set_formatter_(std::make_unique<LayoutFormatter>(log_file_.layout));
  }
  ~Sink() override { stop(); }

  // Needs mutex_ held, or no other thread yet as in create. Bytes already in the file count
  // towards the size limit.
  Status open_current() {
    std::error_code ec;
    fs::create_directories(log_file_.directory, ec);
    if (ec) return fail("failed to create log directory " + log_file_.directory.string() + ": " + ec.message());
    auto path = log_file_.current_path();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail("failed to open log file " + path.string() + ": " + errno_text(errno));
    struct stat st {};
    current_size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    fd_ = fd;
    return {};
  }

  // Kept out of the constructor so that the threads start only once the object is complete and its
  // file is open.
  void start_threads() {
    flusher_ = std::thread([this] { flusher_loop(); });
    cleaner_ = std::thread([this] { cleaner_loop(); });
  }

  // Runs once: the writer's destructor calls it, and the call from ~Sink then returns at the first
  // check. It also copes with a sink whose threads never started.
  void stop() {
    {
      std::lock_guard lock(bg_mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    // Both threads wait on this one condition variable, so waking a single one could leave the
    // other asleep and its join waiting.
    bg_cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    if (cleaner_.joinable()) cleaner_.join();
    // Taken only after the joins: the flusher needs mutex_ to finish a flush, so holding it
    // earlier could deadlock.
    std::lock_guard lock(mutex_);
    discard(write_out(), "the writer is ending: a log that cannot be written has no other place to report to");
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Unlike the inherited flush(), which reports a failure on standard error, this hands the
  // failure to the caller.
  Status flush_now() {
    std::lock_guard lock(mutex_);
    return write_out();
  }

  Status reconfigure(const RotatingLogFile& next) {
    std::lock_guard lock(mutex_);
    bool moved = next.directory != log_file_.directory || next.base_name != log_file_.base_name;
    // The new file is opened before the old one is touched, so an early return leaves file,
    // settings and pending lines as they were.
    if (moved) {
      std::error_code ec;
      fs::create_directories(next.directory, ec);
      if (ec) return fail("failed to create log directory " + next.directory.string() + ": " + ec.message());
      auto path = next.current_path();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) return fail("failed to open log file " + path.string() + ": " + errno_text(errno));
      discard(write_out(), "what was pending goes to the old file or nowhere; the new file is opened either way");
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      struct stat st {};
      current_size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    // The underscore form, because set_formatter would lock mutex_ again, which this method
    // already holds.
    if (next.layout != log_file_.layout) set_formatter_(std::make_unique<LayoutFormatter>(next.layout));
    {
      std::lock_guard bg(bg_mu_);
      log_file_ = next;
      // Makes a lower keep_count take effect now and not at the next rotation.
      cleanup_wanted_ = true;
    }
    level_.store(static_cast<int>(next.level));
    bg_cv_.notify_all();
    return {};
  }

  RotatingLogFile log_file_copy() {
    std::lock_guard bg(bg_mu_);
    return log_file_;
  }

  [[nodiscard]] bool passes(logging::Level level) const {
    return logging::level_number(level) <= level_.load(std::memory_order_relaxed);
  }

  void wait_for_cleanup() {
    std::unique_lock lock(bg_mu_);
    // Both flags are needed: the cleaner clears cleanup_wanted_ before it starts deleting, and
    // cleaning_ covers the time until it is done.
    idle_cv_.wait(lock, [&] { return !cleanup_wanted_ && !cleaning_; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::uint64_t limit = log_file_.size_limit_kib * 1024;
    // At 128 KiB the limit is 131072 bytes: with 131000 counted, a 72-byte line still fits and a
    // 73-byte one rotates first. An empty file is never rotated, so a line longer than the limit
    // goes whole into a fresh file.
    if (current_size_ > 0 && current_size_ + buf.size() > limit) {
      if (auto st = rotate(); !st) report(st.error().full());
    }
    // Reached after a failed rotation too, so the line is still buffered for whichever file is
    // open.
    buffer_.append(buf.data(), buf.size());
    current_size_ += buf.size();
    if (buffer_.size() >= log_file_.buffer_bytes) {
      if (auto st = write_out(); !st) report(st.error().full());
    }
  }
  void flush_() override {
    if (auto st = write_out(); !st) report(st.error().full());
  }

 private:
  static void report(const std::string& text) { std::fprintf(stderr, "log file writer: %s\n", text.c_str()); }

  // Needs mutex_ held. The buffer is empty on every return, so a failing disk costs the pending
  // lines but cannot make memory grow.
  Status write_out() {
    if (buffer_.empty()) return {};
    if (fd_ < 0) {
      buffer_.clear();
      return fail("log file is not open");
    }
    std::string_view rest(buffer_);
    while (!rest.empty()) {
      // May take only part: if 4096 of 65536 bytes are accepted, the loop goes on with the
      // remaining 61440.
      auto n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        buffer_.clear();
        return fail("failed to write log file: " + errno_text(err));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
  }

  Status rotate() {
    // The buffered lines were counted towards the old file, so they go there before it is renamed.
    TVN_TRY(write_out());
    auto now = clock().system_now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, std::string(kRotationStampFormat).c_str(), &tm);
    fs::path target = log_file_.directory / log_file_.file_name(stamp);
    std::error_code ec;
    // A rename would silently replace an existing file, so the first free name is sought: the bare
    // stamp, then "_1", "_2" and so on.
    for (unsigned n = 1; fs::exists(target, ec); ++n)
      target = log_file_.directory / log_file_.file_name(std::string(stamp) + "_" + std::to_string(n));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fs::rename(log_file_.current_path(), target, ec);
    // After the rename the current name is free and a new file is created. If the rename failed,
    // this continues the old file, so logging goes on and the error is returned afterwards.
    auto opened = open_current();
    {
      std::lock_guard bg(bg_mu_);
      cleanup_wanted_ = true;
    }
    bg_cv_.notify_all();
    if (ec) return fail("failed to rotate log file to " + target.string() + ": " + ec.message());
    return opened;
  }

  void flusher_loop() {
    std::unique_lock lock(bg_mu_);
    while (!stopping_) {
      // Read again each round, so a changed interval applies once the wait in progress is over.
      auto interval = log_file_.flush_interval;
      bg_cv_.wait_for(lock, interval, [&] { return stopping_; });
      if (stopping_) break;
      // flush() takes mutex_, and a rotating thread holds mutex_ while it asks for bg_mu_; keeping
      // bg_mu_ here could deadlock the two.
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  void cleaner_loop() {
    std::unique_lock lock(bg_mu_);
    while (true) {
      bg_cv_.wait(lock, [&] { return stopping_ || cleanup_wanted_; });
      if (stopping_) break;
      // Cleared before the work, so a rotation that comes during the deletions sets it again and
      // gets a pass of its own.
      cleanup_wanted_ = false;
      cleaning_ = true;
      // A copy, so that the folder is listed and files are deleted without holding up threads that
      // log or reconfigure.
      RotatingLogFile log_file = log_file_;
      lock.unlock();
      auto files = rotated_files(log_file);
      // Also keeps the unsigned subtraction below from wrapping. With 11 files and a keep_count of
      // 8, the loop removes indexes 0 to 2, the oldest three.
      if (files.size() > log_file.keep_count) {
        std::error_code ec;
        for (std::size_t i = 0; i < files.size() - log_file.keep_count; ++i) fs::remove(files[i], ec);
      }
      lock.lock();
      cleaning_ = false;
      idle_cv_.notify_all();
    }
    cleaning_ = false;
    idle_cv_.notify_all();
  }

  // Guarded by base_sink's mutex_: the file, its size and the buffer.
  int fd_ = -1;
  // Counts the buffered bytes as well as those in the file, so the limit can be checked without
  // asking the disk.
  std::uint64_t current_size_ = 0;
  std::string buffer_;
  // log_file_ is written under both locks and read under either.
  RotatingLogFile log_file_;
  // Guards the three flags below and serves both condition variables.
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  std::condition_variable idle_cv_;
  bool stopping_ = false;
  bool cleanup_wanted_ = false;
  bool cleaning_ = false;
  std::atomic<int> level_;  // the writer's own filter, read without a lock on every line
  std::thread flusher_;
  std::thread cleaner_;
};

RotatingFileWriter::RotatingFileWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

// The threads hold a plain pointer to the sink, so they must have ended before it is freed.
RotatingFileWriter::~RotatingFileWriter() { sink_->stop(); }

Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::create(const RotatingLogFile& log_file) {
  auto sink = std::make_shared<Sink>(log_file);
  TVN_TRY(sink->open_current());
  sink->start_threads();
  // Plain `new`, because make_unique cannot reach the private constructor.
  return std::unique_ptr<RotatingFileWriter>(new RotatingFileWriter(std::move(sink)));
}

void RotatingFileWriter::write(logging::Level level, std::string_view target, std::string_view message) {
  // Checked first, so a filtered line costs neither a clock read nor a lock.
  if (!sink_->passes(level)) return;
  // Only refers to the caller's text; log() formats it into the sink's buffer before returning, so
  // the text need not outlive this call.
  spdlog::details::log_msg msg(clock().system_now(), spdlog::source_loc{}, target, to_spdlog(level), message);
  try {
    sink_->log(msg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log file writer: %s\n", e.what());
  }
}

Status RotatingFileWriter::flush() { return sink_->flush_now(); }

Status RotatingFileWriter::reconfigure(const RotatingLogFile& log_file) { return sink_->reconfigure(log_file); }

RotatingLogFile RotatingFileWriter::log_file() const { return sink_->log_file_copy(); }

void RotatingFileWriter::wait_for_cleanup() { sink_->wait_for_cleanup(); }

}  // namespace tolvane::trace_sink
