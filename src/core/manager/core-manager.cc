/*
 * Keeps the mode, the readiness word and the last start-up error consistent while a core comes and
 * goes. set_readiness_bit hands out the new word as a token; a later stop or start alters the
 * word, so clear_readiness_from with the old token changes nothing. The start-up error and the
 * mode change that erases it share one mutex, while the child slot and the word are atomics.
 */
#include "src/core/manager/core-manager.h"

#include "libs/logging/log.h"

namespace tolvane::core::manager {

CoreManager::CoreManager(std::shared_ptr<CoreServices> services, std::shared_ptr<PendingFailures> pending_failures)
    : services_(std::move(services)), run_state_(*services_), pending_failures_(std::move(pending_failures)) {}

void CoreManager::mark_running(RunningMode mode) {
  RunningMode old = run_state_.running_mode();
  if (old != mode)
    LOG_INFO(LogType::Core, "Core running mode changed: {} -> {}", running_mode_name(old), running_mode_name(mode));
  // record_core_startup_error checks the mode under this same mutex, so a late failure is either
  // erased here or dropped there; without it, one could be stored after the reset.
  std::lock_guard lock(startup_mu_);
  run_state_.set_running_mode(mode);
  startup_error_.reset();
}

void CoreManager::mark_not_running() {
  RunningMode old = run_state_.running_mode();
  if (old != RunningMode::NotRunning)
    LOG_INFO(LogType::Core, "Core running mode changed: {} -> NotRunning", running_mode_name(old));
  std::uint64_t word = readiness_.load();
  // A failed exchange reloads the word and the bit is tested again. A word of 3 becomes 4; a word
  // already even is left alone, so a repeated stop counts no transition.
  while ((word & 1) != 0 && !readiness_.compare_exchange_weak(word, (word & ~std::uint64_t{1}) + 2)) {
  }
  run_state_.set_running_mode(RunningMode::NotRunning);
}

std::uint64_t CoreManager::set_readiness_bit() {
  std::uint64_t word = readiness_.load();
  while (!readiness_.compare_exchange_weak(word, (word | 1) + 2)) {
  }
  return (word | 1) + 2;
}

bool CoreManager::clear_readiness_from(std::uint64_t token) {
  return readiness_.compare_exchange_strong(token, (token & ~std::uint64_t{1}) + 2);
}

std::shared_ptr<SidecarChild> CoreManager::take_sidecar_child() {
  auto child = child_.exchange(nullptr);
  // The slot is empty by now either way, so a null answer can also mean that somebody else still
  // holds the child.
  if (child && child.use_count() == 1) return child;
  return nullptr;
}

std::optional<std::uint32_t> CoreManager::sidecar_pid() const {
  if (auto child = child_.load()) return static_cast<std::uint32_t>(child->pid());
  return std::nullopt;
}

void CoreManager::record_core_startup_error(CoreStartupError error) {
  std::lock_guard lock(startup_mu_);
  if (run_state_.running_mode() == RunningMode::NotRunning) startup_error_ = std::move(error);
}

std::optional<CoreStartupError> CoreManager::startup_error() const {
  std::lock_guard lock(startup_mu_);
  return startup_error_;
}

nlohmann::ordered_json CoreManager::startup_error_json() const {
  auto e = startup_error();
  if (!e) return nullptr;
  nlohmann::ordered_json j;
  j["kind"] = e->kind;
  j["detail"] = e->detail;
  return j;
}

}  // namespace tolvane::core::manager
