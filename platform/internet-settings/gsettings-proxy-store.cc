// GNOME's proxy store: which process runs it.
//
// On GIO's default backend every operation runs in the desktop settings helper
// (`tolvane-desktop-settings`, desktop-settings-main.cc), a run of its own that ends with the
// operation. dconf connects to the session bus once and keeps that connection, or its failure to
// find one, for the life of the process, and GIO ends a process whose shared bus connection closes:
// in the program itself, a bus that went away at a logout and came back at the same address would
// never be used again, and a run started before the bus would never reach it. In a helper of its
// own each operation reaches the bus as it is now. The helper is found beside the running program
// (never on PATH), and each run is bounded in time, so a dconf or a bus that does not answer costs
// a few seconds and says so.
//
// The keyfile backend needs no bus and keeps nothing between calls (gsettings-in-process.cc), so
// the program runs it in its own process.
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "libs/logging/log.h"
#include "platform/internet-settings/desktop-settings-wire.h"
#include "platform/internet-settings/gsettings-in-process.h"
#include "platform/process/contained-run.h"

namespace tolvane::platform::internet_settings {

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;

// dconf answers a write within milliseconds; a helper still running after this is stuck on a bus or
// a dconf service that does not answer.
constexpr std::chrono::seconds kHelperTimeLimit{4};
// A helper holds about 10 MiB: GIO and the schemas it reads.
constexpr std::size_t kHelperMemoryBytes = std::size_t{256} << 20;

std::string helper_beside_program() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  return ((ec ? fs::path() : self.parent_path()) / kDesktopSettingsProgram).string();
}

void log_warning(std::string warning) { LOG_WARN(LogType::System, "{}", warning); }

class HelperProxyStore final : public DesktopProxyStore {
 public:
  HelperProxyStore(std::string helper, std::chrono::nanoseconds time_limit)
      : helper_(std::move(helper)), time_limit_(time_limit) {}

  std::string_view name() const override { return "GSettings"; }

  Result<DesktopProxySettings> read() override {
    auto answer = ask({SettingsOperation::Read, {}, {}});
    if (!answer) return std::unexpected(std::move(answer).error());
    return std::move(answer->settings);
  }

  Status write(const DesktopProxySettings& settings) override {
    auto answer = ask({SettingsOperation::Write, settings, {}});
    if (!answer) return std::unexpected(std::move(answer).error());
    return {};
  }

  Result<StoreKeys> keep() override {
    auto answer = ask({SettingsOperation::Keep, {}, {}});
    if (!answer) return std::unexpected(std::move(answer).error());
    return std::move(answer->keys);
  }

  Status put_back(const StoreKeys& keys) override {
    auto answer = ask({SettingsOperation::PutBack, {}, keys});
    if (!answer) return std::unexpected(std::move(answer).error());
    return {};
  }

  // The helper's answer, its warnings logged here; the helper's own failure as an Unavailable store.
  Result<SettingsAnswer> run(const SettingsRequest& request) {
    std::lock_guard lock(mu_);
    auto helper = process::ContainedProcess::start(helper_);
    if (!helper) return helper_failure(fmt::format("did not start: {}", helper.error().message()));
    process::ContainedBounds bounds;
    bounds.max_output_bytes = kMaxSettingsAnswerBytes;
    bounds.memory_limit_bytes = kHelperMemoryBytes;
    bounds.time_limit = time_limit_;
    auto ran = (*helper)->exchange(encode_settings_request(request), bounds);
    const auto ended = (*helper)->exit_status();
    helper->reset();
    if (!ran) {
      // One that ended before the exchange began (it could not load, say) is told by how it ended.
      if (ended) return helper_failure(ended_text(*ended));
      return helper_failure(fmt::format("could not be watched: {}", ran.error().message()));
    }
    using End = process::ContainedOutcome::End;
    switch (ran->end) {
      case End::Answered: break;
      case End::OverTime:
        return helper_failure(fmt::format(
            "was stopped after {} ms without an answer (dconf or the session bus did not answer in time)",
            std::chrono::duration_cast<std::chrono::milliseconds>(time_limit_).count()));
      case End::OverMemory: return helper_failure(fmt::format("was stopped holding more than {} MiB", kHelperMemoryBytes >> 20));
      case End::OverOutput: return helper_failure("was stopped: its answer passed its bound");
      case End::Exited: return helper_failure(ended_text(ran->status));
    }
    auto answer = decode_settings_answer(ran->output);
    if (!answer) return helper_failure(fmt::format("answered {}", answer.error().message()));
    for (auto& warning : answer->warnings) log_warning(std::move(warning));
    return answer;
  }

 private:
  Result<SettingsAnswer> ask(const SettingsRequest& request) {
    auto answer = run(request);
    if (answer && !answer->ok) return std::unexpected(answer->error());
    return answer;
  }

  static std::string ended_text(const process::ExitStatus& status) {
    return status.signal ? fmt::format("ended by signal {} without an answer", *status.signal)
                         : fmt::format("ended with exit code {} without an answer", status.code.value_or(-1));
  }

  std::unexpected<Error> helper_failure(std::string_view what) const {
    return std::unexpected(Error(ErrorKind::Unavailable,
                                 fmt::format("GNOME's proxy settings could not be reached: the program's desktop settings "
                                             "helper {} {}",
                                             helper_, what)));
  }

  std::mutex mu_;
  std::string helper_;
  std::chrono::nanoseconds time_limit_;
};

}  // namespace

std::unique_ptr<DesktopProxyStore> open_gsettings_helper_store(std::string helper, std::chrono::nanoseconds time_limit,
                                                               std::string& why_not) {
  auto store = std::make_unique<HelperProxyStore>(std::move(helper), time_limit);
  auto opened = store->run({SettingsOperation::Open, {}, {}});
  if (!opened) {
    // The helper's own failure is no verdict on the desktop: every operation tries it again.
    LOG_WARN(LogType::System, "{}", opened.error().message());
    return store;
  }
  if (!opened->ok) {
    why_not = opened->error().message();
    return nullptr;
  }
  return store;
}

std::unique_ptr<DesktopProxyStore> open_gsettings_store(std::optional<fs::path> keyfile, std::string& why_not) {
  if (keyfile) return open_gsettings_in_process(std::move(keyfile), why_not, log_warning);
  return open_gsettings_helper_store(helper_beside_program(), kHelperTimeLimit, why_not);
}

}  // namespace tolvane::platform::internet_settings
