// Two judgements on the privileged service's answers: whether the installed service fits this
// program (its build, its protocol and the approved core it would run), and what the configuration
// apply does after a staging attempt. Both are pure apart from their log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::core::manager {

// The only service build this program accepts, and its own protocol version.
inline constexpr std::string_view kRequiredServiceVersion = "2.7.6";
inline constexpr std::uint16_t kProtocolEpoch = 2;
inline constexpr std::uint16_t kProtocolRevision = 5;

struct ServiceProtocolInfo {
  std::string build_version;
  std::uint16_t epoch = 0;
  std::uint16_t revision = 0;
  std::uint16_t min_client_revision = 0;
};

// The service's verdict on the approved core executable the program expects.
struct CoreAvailability {
  enum class Kind : std::uint8_t { Ready, Missing, DigestMismatch, Rejected };
  Kind kind = Kind::Missing;
  std::string reason;  // Rejected only
};

// What one status probe of the service learned.
struct ServiceProbeReport {
  std::uint16_t code = 0;  // of the "/version" reply
  std::string message;
  std::optional<ServiceProtocolInfo> protocol;
  std::optional<CoreAvailability> core;
};

struct ServiceCompatibility {
  enum class Kind : std::uint8_t { Compatible, Mismatch, Unusable };
  Kind kind = Kind::Compatible;
  std::string message;  // the text the user sees, for Mismatch and Unusable
};

[[nodiscard]] ServiceCompatibility check_service_version(const ServiceProbeReport& report);

// Why the service declined to stage a runtime and asks for a restart of the core instead.
struct StageRejection {
  enum class Kind : std::uint8_t { CoreNotRunning, CorePathChanged, RuntimeUnwritable, CoreRestarted };
  Kind kind;
  std::string detail;  // RuntimeUnwritable only
  // "CoreNotRunning", "RuntimeUnwritable(\"detail\")", …
  [[nodiscard]] std::string debug_form() const;
};

struct StageAttempt {
  struct Staged {
    std::string config_path;
  };
  struct RestartRequired {
    StageRejection reason;
  };
  struct NoOwnerSession {};
  struct RefusedKeepCore {  // the reply codes 1003 and 1004
    std::string message;
  };
  struct Refused {  // any other refusal
    std::string message;
  };
  struct Failed {  // the request failed, or neither ask was answered
    std::string text;
  };
  std::variant<Staged, RestartRequired, NoOwnerSession, RefusedKeepCore, Refused, Failed> v;
};

struct StagingDecision {
  enum class Kind : std::uint8_t { KeepStaged, ReplaceCore, FailKeepCore };
  Kind kind;
  std::string text;  // the staged path (KeepStaged) or the refusal (FailKeepCore)
};

// Staged keeps the staged file; a declined staging, no owner session, any refusal but 1003/1004
// and a failed request replace the core (each but the session case with its log line); 1003/1004
// keep the running core and fail the update with the service's message.
[[nodiscard]] StagingDecision staging_decision(StageAttempt attempt);

}  // namespace tolvane::core::manager
