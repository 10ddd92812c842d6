/*
 * Checks configuration text by having the core executable parse it, and avoids repeated runs by
 * hashing what an accepted check depended on. A check claims the validator's flag, hashes its
 * inputs and compares the result with the stored fingerprint. On a mismatch it writes the text to
 * the scratch file, runs the core on that file and judges the exit code and streams. A rejected
 * configuration is an ordinary outcome, while a check that reaches no verdict ends as a failed
 * Result. The flag must be claimed before the write, because checks in one home share the scratch
 * file name.
 */
#include "src/core/manager/core-config-test.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/logging/log.h"
#include "platform/process/process.h"
#include "src/notify/handle.h"
#include "src/utils/core-name.h"
#include "src/utils/dirs.h"
#include "src/utils/help-atomic.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;

namespace {

// The order is part of the fingerprint: names are not hashed, so a file is told apart by its
// position in this list alone.
constexpr std::string_view kDataFiles[] = {"Country.mmdb", "ASN.mmdb",     "geoip.dat",  "geosite.dat",
                                           "geoip.metadb", "GeoSite.dat"};

// Used when the core ended without an exit code and left nothing on either stream.
constexpr std::string_view kTerminatedText =
    "验证进程被终止，请检查是否有安全软件阻止了内核运行，或电脑 CPU/运行环境是否支持该内核程序。";

// SipHash-1-3 fed in pieces; the keys are zero, as the value never leaves the process.
class SipHasher13 {
 public:
  // Bytes gather in `tail_` until eight are there, then go into the state as one word, so the
  // result does not depend on how the input is cut up. With 5 bytes waiting, a write of 10 takes 3
  // and compresses, then keeps the other 7 for later.
  void write(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    while (size > 0) {
      std::size_t take = std::min<std::size_t>(8 - tail_size_, size);
      std::memcpy(tail_.data() + tail_size_, p, take);
      tail_size_ += take;
      p += take;
      size -= take;
      if (tail_size_ == 8) {
        std::uint64_t m = 0;
        // Builds the word with the first byte lowest, whatever the byte order of the machine.
        for (int i = 7; i >= 0; --i) m = (m << 8) | tail_[static_cast<std::size_t>(i)];
        compress(m);
        tail_size_ = 0;
      }
    }
  }
  // Splits the number lowest byte first, matching the way `write` puts words together.
  void write_u64(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, 8);
  }
  void write_byte(unsigned char b) { write(&b, 1); }

  // Works on a copy, so the hasher itself is unchanged and could take more input afterwards.
  [[nodiscard]] std::uint64_t finish() const {
    SipHasher13 s = *this;
    // The top byte holds the length modulo 256 and the waiting bytes fill the places below. At
    // most 7 can be waiting, so the two never overlap: after the 3 bytes "abc" the word is
    // 0x0300000000636261.
    std::uint64_t m = static_cast<std::uint64_t>(total_ & 0xff) << 56;
    for (std::size_t i = 0; i < s.tail_size_; ++i) m |= static_cast<std::uint64_t>(s.tail_[i]) << (8 * i);
    s.compress(m);
    s.v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  // `b` must lie between 1 and 63, as a shift by 0 would make the other shift 64 bits wide, which
  // is undefined.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
  // One round per word is the 1 in SipHash-1-3; the three rounds in `finish` are the 3.
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::array<unsigned char, 8> tail_{};
  std::size_t tail_size_ = 0;
  std::uint64_t total_ = 0;
};

// Adds 24 bytes for a file that can be looked at and a single zero byte for one that cannot.
// `stat` follows symbolic links, so a link counts with the size and time of its target.
void hash_file_metadata(SipHasher13& h, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    h.write_byte(0);
    return;
  }
  // The write time in 100-nanosecond steps, the unit the fingerprint has always counted in.
  auto ticks = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10'000'000ULL +
               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100ULL;
  h.write_u64(static_cast<std::uint64_t>(st.st_size));
  h.write_u64(1);
  // Two seconds and 250 nanoseconds give 20,000,002 steps; the odd 50 nanoseconds are dropped.
  h.write_u64(ticks);
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Writes bytes as decimal numbers, so output that is not valid UTF-8 can still be logged: "ab"
// becomes "[97, 98]".
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The inner cast comes first because `char` may be signed; without it the byte 0xE9 could turn
    // into a huge number instead of 233.
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out += ']';
  return out;
}

// Bytes that are not valid UTF-8 give an empty string, not a repaired or shortened one.
std::string as_text(std::string_view bytes) { return valid_utf8(bytes) ? std::string(bytes) : std::string(); }

// Clears the in-progress flag however the check ends.
struct FlagRelease {
  // Shares ownership, so the store in the destructor still has a target if the validator is gone
  // first.
  std::shared_ptr<std::atomic<bool>> flag;
  ~FlagRelease() { flag->store(false); }
};

}  // namespace

Result<fs::path> core_executable_in(const Result<fs::path>& dir, std::string_view core_name) {
  if (!dir) return std::unexpected(dir.error());
  fs::path executable = *dir / core_name;
  std::error_code ec;
  // With an error code passed in, a path that cannot be examined reads as false and ends in this
  // same failure instead of an exception.
  if (!fs::is_regular_file(executable, ec)) return fail(fmt::format("no core executable at \"{}\"", executable.string()));
  return executable;
}

CoreTestSetup default_core_test_setup() {
  CoreTestSetup s;
  s.core_name = [] { return std::string(utils::kDefaultCore); };
  s.home_dir = [] { return utils::dirs::app_home_dir(); };
  s.executable_dir = []() -> Result<fs::path> {
    std::error_code ec;
    // On Linux this link names the running executable, so the folder does not depend on the
    // working directory.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("failed to get the program's own path: {}", ec.message()));
    return exe.parent_path();
  };
  return s;
}

std::uint64_t check_fingerprint(std::string_view text, std::string_view core_name,
                                const std::optional<fs::path>& core_executable, const std::optional<fs::path>& home) {
  SipHasher13 h;
  h.write(text.data(), text.size());
  // The byte 0xff never occurs in valid UTF-8, so it marks where a part ends: text "ab" with name
  // "c" and text "a" with name "bc" hash differently.
  h.write_byte(0xff);
  h.write(core_name.data(), core_name.size());
  h.write_byte(0xff);
  if (core_executable) hash_file_metadata(h, *core_executable);
  if (home)
    for (auto name : kDataFiles) hash_file_metadata(h, *home / name);
  return h.finish();
}

ConfigUpdateOutcome judge_core_test(const CoreTestOutput& output) {
  // An exit code of 0 is not enough to pass, as a marker on standard error turns the result into
  // an error too.
  bool error_found = !output.exit_code || *output.exit_code != 0;
  for (std::string_view marker : {"FATA", "fatal", "Parse config error", "level=fatal"})
    if (output.err.find(marker) != std::string::npos) error_found = true;

  LOG_INFO(LogType::Validate, "-------- 验证结果 --------");
  if (!output.err.empty()) LOG_INFO(LogType::Validate, "stderr输出:\n{}", byte_list(output.err));
  if (!error_found) {
    LOG_INFO(LogType::Validate, "验证成功");
    LOG_INFO(LogType::Validate, "-------- 验证结束 --------");
    return ConfigUpdateOutcome::valid();
  }

  LOG_INFO(LogType::Validate, "发现错误，开始处理错误信息");
  std::string message;
  // Standard output comes first even when the marker was found on standard error. With exit code
  // 1, no standard output and "bad port" on standard error, the message is "bad port"; with both
  // empty it names the code.
  if (!output.out.empty()) message = as_text(output.out);
  else if (!output.err.empty()) message = as_text(output.err);
  else if (output.exit_code) message = fmt::format("验证进程异常退出，退出码: {}", *output.exit_code);
  else message = std::string(kTerminatedText);
  LOG_INFO(LogType::Validate, "-------- 验证结束 --------");

  // The kind must be worked out before the message is moved away below. Without an exit code the
  // text is not consulted.
  auto kind = output.exit_code ? classify_error_text(message) : ValidationFailureKind::ProcessTerminated;
  return ConfigUpdateOutcome::invalid(kind, std::move(message));
}

// Both parameters are taken by value, so they live in the coroutine's frame across the wait for
// the core.
runtime::Task<Result<ConfigUpdateOutcome>> run_core_config_test(CoreTestSetup setup, std::string path) {
  if (notify::Handle::is_exiting()) {
    LOG_INFO(LogType::Validate, "应用正在退出，跳过验证");
    co_return ConfigUpdateOutcome::skipped(UpdateSkipReason::Exiting);
  }
  LOG_INFO(LogType::Validate, "开始验证配置文件: {}", path);

  std::string core_name = TVN_CO_TRY(utils::checked_core_name(setup.core_name()));
  LOG_INFO(LogType::Validate, "使用内核: {}", core_name);

  fs::path home = TVN_CO_TRY(setup.home_dir());
  std::string home_text = TVN_CO_TRY(utils::dirs::path_to_string(home));
  LOG_INFO(LogType::Validate, "验证目录: {}", home_text);

  // The core always runs from beside the program, also while the service runs the real core.
  auto executable = core_executable_in(setup.executable_dir(), core_name);
  if (!executable)
    co_return fail(fmt::format("failed to build validation command for core {}: {}", core_name, executable.error().full()));

  platform::process::Command command;
  command.program = executable->string();
  command.args = {"-t", "-d", home_text, "-f", path};
  auto op = platform::process::output(std::move(command), kCoreTestLimit);
  auto run = co_await std::move(op);
  // A timeout says nothing about the configuration, so it is reported as a failure with its own
  // text and not as an invalid configuration.
  if (!run && run.error().is(ErrorKind::Timeout)) {
    LOG_WARN(LogType::Validate, "the core test did not finish in time: {}", run.error().full());
    co_return fail(fmt::format("validation core {} did not finish checking {} within {} s; it was stopped",
                               core_name, path, kCoreTestLimit.count()));
  }
  if (!run)
    co_return fail(fmt::format("failed to run validation core {} for config {} in data directory {}: {}", core_name,
                               path, home_text, run.error().full()));

  CoreTestOutput output{run->status.code, joined_lines(run->stdout_lines), joined_lines(run->stderr_lines)};
  co_return judge_core_test(output);
}

runtime::Task<Result<ConfigUpdateOutcome>> validate_config_with_core(CoreConfigValidator& validator, std::string text) {
  // The exchange sets the flag and reads its old value in one step, so of two callers arriving
  // together one sees false and goes on.
  if (validator.in_progress_->exchange(true)) {
    LOG_INFO(LogType::Validate, "验证已在进行中，跳过新的验证请求");
    co_return ConfigUpdateOutcome::busy();
  }
  // Must come after the Busy return: a refused caller holding this object would clear the flag of
  // the check still running.
  FlagRelease release{validator.in_progress_};
  LOG_INFO(LogType::Validate, "生成临时配置文件用于验证");

  const CoreTestSetup& setup = validator.setup_;
  // A name that is neither core is refused by the test run below; it still counts in the fingerprint.
  auto checked = utils::checked_core_name(setup.core_name());
  std::string core_name = checked ? *checked : setup.core_name();
  auto home = setup.home_dir();
  auto dir = setup.executable_dir();
  std::optional<fs::path> core_executable =
      dir && checked ? std::optional<fs::path>(*dir / core_name) : std::nullopt;
  std::optional<fs::path> data_home = home ? std::optional<fs::path>(*home) : std::nullopt;
  // Taken before the text is moved into the write and before the core starts. If a data file
  // changes its size or time during the run, the stored value describes the old file and the next
  // check runs the core again.
  std::uint64_t fingerprint = check_fingerprint(text, core_name, core_executable, data_home);
  {
    // The block ends the lock before the first `co_await`, so the mutex is not held while the
    // coroutine is suspended.
    std::lock_guard lock(validator.last_valid_mu_);
    if (validator.last_valid_ == fingerprint) {
      LOG_INFO(LogType::Validate, "配置与上次通过验证的字节一致，跳过内核检查");
      co_return ConfigUpdateOutcome::valid();
    }
  }

  if (!home) co_return std::unexpected(std::move(home).error());
  fs::path scratch = *home / kCheckFileName;
  auto write = utils::help::write_atomic(scratch, std::move(text));
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written).error());
  std::string scratch_text = TVN_CO_TRY(utils::dirs::path_to_string(scratch));

  auto test = run_core_config_test(setup, std::move(scratch_text));
  auto tested = co_await std::move(test);
  if (!tested) co_return std::unexpected(std::move(tested).error());
  ConfigUpdateOutcome outcome = std::move(*tested);
  if (outcome.is_valid()) {
    {
      std::lock_guard lock(validator.last_valid_mu_);
      // Stored after a Valid answer alone; a rejected text leaves the earlier fingerprint in place
      // and is tested anew next time.
      validator.last_valid_ = fingerprint;
    }
    std::error_code ignored;
    // A failed removal does not change the verdict, and the next write uses the same path.
    fs::remove(scratch, ignored);
  }
  co_return outcome;
}

}  // namespace tolvane::core::manager
