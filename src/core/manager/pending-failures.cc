/*
 * Keeps the failures still awaiting a remedy and tells the front end when they change. System
 * proxy failures are held one per code, stamped with a rising sequence, and removed by the kind of
 * operation that later succeeds. The Sidecar failure is a single text with a revision counter. In
 * both classes the state changes under the mutex and the event is sent after its release, so a
 * listener may read the new state at once.
 */
#include "src/core/manager/pending-failures.h"

#include <algorithm>

#include "src/notify/handle.h"
#include "src/utils/sysproxy-error.h"

namespace tolvane::core::manager {

namespace {

void send_pending_failures_changed() {
  if (notify::Handle::try_app_handle()) notify::Handle::send_event(notify::FrontendEvent::pending_failures_changed());
}

}  // namespace

std::vector<PendingFailure> PendingFailures::list() const {
  std::vector<PendingFailure> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [code, entry] : entries_) out.push_back(entry);
  }
  // The order is that of the latest recording: a code recorded again gets a new sequence and moves
  // to the end.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  return out;
}

nlohmann::ordered_json PendingFailures::list_json() const {
  auto out = nlohmann::ordered_json::array();
  for (const auto& f : list()) {
    nlohmann::ordered_json e;
    e["code"] = f.code;
    e["detail"] = f.detail;
    e["operation"] = notify::system_proxy_operation_name(f.operation);
    e["sequence"] = f.sequence;
    out.push_back(std::move(e));
  }
  return out;
}

void PendingFailures::changed() const {
  if (auto app = notify::Handle::try_app_handle())
    notify::emit_frontend_event(*app, notify::FrontendEvent::pending_failures_changed());
}

void PendingFailures::record(std::string code, std::string detail, PendingOperation operation) {
  {
    std::lock_guard lock(mu_);
    std::uint64_t sequence = ++next_sequence_;
    auto it = entries_.find(code);
    // A failed restore does not take over an entry left by a failed enable or disable with the
    // same code. If Enable failed and Restore then fails likewise, the entry stays Enable, so a
    // later successful restore does not remove it.
    if (it != entries_.end() && operation == PendingOperation::SystemProxyRestore &&
        (it->second.operation == PendingOperation::SystemProxyEnable ||
         it->second.operation == PendingOperation::SystemProxyDisable))
      operation = it->second.operation;
    entries_[code] = PendingFailure{code, std::move(detail), sequence, operation};
  }
  changed();
}

void PendingFailures::clear_guard_failures() {
  std::size_t removed;
  {
    std::lock_guard lock(mu_);
    removed = std::erase_if(entries_, [](const auto& e) { return e.second.operation == PendingOperation::SystemProxyGuard; });
  }
  if (removed > 0) changed();
}

void PendingFailures::clear(PendingOperation succeeded) {
  // A successful enable or disable settles all entries except the guard's, while a successful
  // restore settles only restore entries. Guard entries are left to `clear_guard_failures`.
  auto settles = [succeeded](PendingOperation op) {
    if (op == PendingOperation::SystemProxyGuard) return false;
    switch (succeeded) {
      case PendingOperation::SystemProxyEnable:
      case PendingOperation::SystemProxyDisable: return true;
      case PendingOperation::SystemProxyRestore: return op == PendingOperation::SystemProxyRestore;
      case PendingOperation::SystemProxyGuard: return false;
    }
    return false;
  };
  std::size_t removed;
  {
    std::lock_guard lock(mu_);
    removed = std::erase_if(entries_, [&](const auto& e) { return settles(e.second.operation); });
  }
  if (removed > 0) changed();
}

Error SidecarFailure::record(Error error, std::optional<std::string> rejection_reason) {
  if (rejection_reason) error.context("Service core rejected: " + *rejection_reason + "; Sidecar fallback failed");
  // An error that carries a system proxy code is returned without being stored here, so the
  // revision stays the same and no event is sent. The added rejection context is kept either way.
  if (utils::sysproxy_code_of(error)) return error;
  {
    std::lock_guard lock(mu_);
    ++revision_;
    detail_ = error.full();
  }
  send_pending_failures_changed();
  return error;
}

void SidecarFailure::clear() {
  {
    std::lock_guard lock(mu_);
    // With nothing stored, the revision stays and no event goes out, so repeated clears are
    // silent.
    if (!detail_) return;
    detail_.reset();
    ++revision_;
  }
  send_pending_failures_changed();
}

nlohmann::ordered_json SidecarFailure::to_json() const {
  // One lock covers both fields, so the revision always belongs to the detail beside it; the
  // detail is null once cleared.
  std::lock_guard lock(mu_);
  nlohmann::ordered_json j;
  j["revision"] = revision_;
  j["detail"] = detail_ ? nlohmann::ordered_json(*detail_) : nullptr;
  return j;
}

std::uint64_t SidecarFailure::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

}  // namespace tolvane::core::manager
