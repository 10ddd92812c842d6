/*
 * Judges a probe report and a staging attempt, giving the caller a verdict plus the text to show
 * or log. The version check stops at the first problem, so the core's state matters only once the
 * protocol fits. Neither function touches shared state.
 */
#include "src/core/manager/service-compat.h"

#include <fmt/format.h>

#include "libs/logging/log.h"

namespace tolvane::core::manager {

namespace {

ServiceCompatibility mismatch(std::string detail) {
  return {ServiceCompatibility::Kind::Mismatch,
          fmt::format("Service helper version or protocol mismatch: {}. Choose Reinstall to uninstall the existing "
                      "service and install the required version",
                      detail)};
}

// Merges the lambdas' call operators into one visitor, so std::visit picks by alternative type. An
// alternative no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

ServiceCompatibility check_service_version(const ServiceProbeReport& report) {
  if (report.code != 0)
    return mismatch(fmt::format("protocol query returned code {} ({}) while expecting epoch {}", report.code,
                                report.message, kProtocolEpoch));
  if (!report.protocol) return mismatch("service did not report protocol information");
  const ServiceProtocolInfo& p = *report.protocol;
  // The build and epoch must match exactly, while the revision may be newer as long as the service
  // still accepts this client's. With build 2.7.6 and epoch 2, revision 6 with a minimum client
  // revision of 5 passes; a minimum of 6 fails.
  if (p.build_version != kRequiredServiceVersion || p.epoch != kProtocolEpoch || p.revision < kProtocolRevision ||
      p.min_client_revision > kProtocolRevision)
    return mismatch(fmt::format("client requires service version {} with epoch {} revision >= {}, service reports "
                                "epoch {} revision {} (build {})",
                                kRequiredServiceVersion, kProtocolEpoch, kProtocolRevision, p.epoch, p.revision,
                                p.build_version));
  if (report.core && report.core->kind == CoreAvailability::Kind::Ready) return {};
  if (report.core && report.core->kind == CoreAvailability::Kind::Rejected)
    return {ServiceCompatibility::Kind::Unusable, "approved core was rejected: " + report.core->reason};
  // Reached when the report has no core verdict, or one of Missing or DigestMismatch; these share
  // one text that advises a reinstall.
  return {ServiceCompatibility::Kind::Unusable,
          "the selected approved core is missing or does not match; reinstall the service to repair it"};
}

std::string StageRejection::debug_form() const {
  switch (kind) {
    case Kind::CoreNotRunning: return "CoreNotRunning";
    case Kind::CorePathChanged: return "CorePathChanged";
    case Kind::CoreRestarted: return "CoreRestarted";
    case Kind::RuntimeUnwritable: return fmt::format("RuntimeUnwritable(\"{}\")", detail);
  }
  return "CoreNotRunning";
}

// The attempt is taken by value and visited as an lvalue, so the lambdas can move the path or
// message out of it. The decision's text stays empty for ReplaceCore, whose reason goes to the log
// where there is one.
StagingDecision staging_decision(StageAttempt attempt) {
  using K = StagingDecision::Kind;
  return std::visit(
      Overload{
          [](StageAttempt::Staged& s) { return StagingDecision{K::KeepStaged, std::move(s.config_path)}; },
          [](StageAttempt::RestartRequired& r) {
            LOG_INFO(LogType::Core, "Service declined to stage the runtime ({}); replacing the core instead",
                     r.reason.debug_form());
            return StagingDecision{K::ReplaceCore, {}};
          },
          [](StageAttempt::NoOwnerSession&) { return StagingDecision{K::ReplaceCore, {}}; },
          [](StageAttempt::RefusedKeepCore& r) { return StagingDecision{K::FailKeepCore, std::move(r.message)}; },
          [](StageAttempt::Refused& r) {
            LOG_WARN(LogType::Core, "Service refused to stage the runtime ({}); replacing the core instead", r.message);
            return StagingDecision{K::ReplaceCore, {}};
          },
          [](StageAttempt::Failed& f) {
            LOG_WARN(LogType::Core, "Failed to stage the service runtime, replacing the core instead: {}", f.text);
            return StagingDecision{K::ReplaceCore, {}};
          },
      },
      attempt.v);
}

}  // namespace tolvane::core::manager
