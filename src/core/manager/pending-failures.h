// Failures the user must see until they are settled: the open system-proxy failures, one per code,
// and the text of the latest failure to continue in Sidecar mode. Each change sends
// "zelto://pending-failures-changed" (no payload) after its mutex is released; the front end then
// reads both again.
//
// The registry's event goes out on the direct path, also while the program exits (a failed restore
// of the system proxy on the way out must still be shown); the Sidecar failure's event goes through
// `Handle::send_event`, which drops it while exiting. Before the application handle exists a change
// is silent.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "src/notify/notification.h"

namespace tolvane::core::manager {

using PendingOperation = notify::SystemProxyOperation;

struct PendingFailure {
  std::string code;  // a system-proxy error code, also the entry's key
  std::string detail;
  std::uint64_t sequence = 0;
  PendingOperation operation = PendingOperation::SystemProxyEnable;
};

class PendingFailures {
 public:
  // Copies of every entry in ascending sequence.
  [[nodiscard]] std::vector<PendingFailure> list() const;
  // [{"code", "detail", "operation", "sequence"}, …] in that key order.
  [[nodiscard]] nlohmann::ordered_json list_json() const;
  // Replaces the entry of `code` with a new sequence. A restore failure recorded over an enable or
  // disable failure of the same code keeps the earlier operation, which the user still has to redo.
  void record(std::string code, std::string detail, PendingOperation operation);
  // Removes the guard's failures (the guard was started again).
  void clear_guard_failures();
  // Removes what the succeeded operation settles: enable or disable settle every failure but the
  // guard's, restore only restore failures, the guard none.
  void clear(PendingOperation succeeded);

 private:
  void changed() const;
  mutable std::mutex mu_;
  std::unordered_map<std::string, PendingFailure> entries_;
  std::uint64_t next_sequence_ = 0;
};

class SidecarFailure {
 public:
  // With a rejection reason the error is first wrapped in "Service core rejected: {reason}; Sidecar
  // fallback failed". A system-proxy error is not stored (the registry above has it); any other's
  // full text replaces the stored one. Answers the (wrapped) error.
  Error record(Error error, std::optional<std::string> rejection_reason = std::nullopt);
  void clear();
  // {"revision", "detail"}; detail null when none is stored.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  [[nodiscard]] std::uint64_t revision() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t revision_ = 0;
  std::optional<std::string> detail_;
};

}  // namespace tolvane::core::manager
