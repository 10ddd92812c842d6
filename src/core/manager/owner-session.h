// The proof of ownership that travels in every request to the privileged service: the owner
// credentials (the canonical application data root, the user's SID and the 32-byte owner token kept
// in a private file of that root), and the owner session the service granted at the last start.
//
// The token file is made once and only read afterwards, so the same user presents the same token
// across runs; an existing file is read before anything is written, so a home the user cannot write
// or a full disk keeps a valid token working. It is made whole or not at all: the bytes go to a private temporary file that is
// flushed and then linked into place without replacing anything, so two racing callers agree on one
// token and a killed creation never leaves a short token behind. A file of the wrong size, kind or
// owner is reported and left alone. The session slot is the core manager's; its mutex is held only
// to copy or replace the value, never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "service-client/records/service-requests.h"

namespace tolvane::core::manager {

using service_client::records::OwnerCredentials;
using service_client::records::OwnerSession;

inline constexpr std::string_view kOwnerTokenFile = ".clash-zelto-service-owner-token";
inline constexpr std::string_view kNoOwnerSession = "service owner session is not active";

// Reads (or first makes) the token file in `app_home`, after canonicalising the folder, and answers
// fresh credentials with the identity "S-1-22-1-<uid>".
[[nodiscard]] Result<OwnerCredentials> load_or_create_owner_token(const std::filesystem::path& app_home);

// 32 bytes of the system's random source as 64 lower-case hex digits, or "failed to generate
// service owner session".
[[nodiscard]] Result<std::string> generate_owner_session_token();

// What the service's protocol allows beside the session: staging a runtime in place (revision 2)
// and reading runtime files back (revision 3).
struct ServiceCapabilities {
  bool runtime_staging_supported = false;
  bool runtime_file_supported = false;
  friend bool operator==(const ServiceCapabilities&, const ServiceCapabilities&) = default;
};

// The owner session with the capability flags written together with it. Emptying the session
// leaves the flags, which mean something only while a session is held.
class OwnerSessionSlot {
 public:
  void store(OwnerSession session, ServiceCapabilities capabilities);
  void clear();
  [[nodiscard]] std::optional<OwnerSession> session() const;
  [[nodiscard]] ServiceCapabilities capabilities() const;
  // A copy of the session, or "service owner session is not active".
  [[nodiscard]] Result<OwnerSession> require_active() const;

 private:
  mutable std::mutex mu_;
  std::optional<OwnerSession> session_;
  ServiceCapabilities capabilities_;
};

// Service management's own state beside the core manager's: the session slot, the owner monitor's
// generation (changed only atomically: whoever takes over the service core moves it on), the notices
// the front end takes, and the provider-cache copy's flag and turn.
struct ServiceSessionState {
  OwnerSessionSlot slot;
  std::atomic<std::uint64_t> monitor_generation{0};
  // Set by a start refused with 1003, cleared when a start is granted; taken by the front end.
  std::atomic<bool> repair_pending{false};
  // Set while a scheduled provider-cache copy has not begun its first attempt; the gate keeps the
  // attempts of different copies apart.
  std::atomic<bool> provider_sync_pending{false};
  draft::EditGate provider_sync_gate;

  void clear_owner_notice();
  // The fallback's reason as the pending service notice (replacing an earlier one), then the notice
  // "service_core::sidecar_fallback" with an empty message.
  void set_fallback_notice(std::string reason);
  // Emptied when a start through the service is granted: the fallback it explained is over.
  void clear_fallback_notice();
  [[nodiscard]] std::optional<std::string> take_owner_notice();
  // Reads and empties the pending service notice.
  [[nodiscard]] std::optional<std::string> take_fallback_notice();
  // Reads and clears the repair flag in one exchange.
  [[nodiscard]] bool take_repair_notice() { return repair_pending.exchange(false); }

 private:
  std::mutex notice_mu_;
  std::optional<std::string> owner_notice_;
  // Separate from the owner notice: each is taken by its own command.
  std::optional<std::string> fallback_notice_;
};

}  // namespace tolvane::core::manager
