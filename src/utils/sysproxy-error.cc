/*
 * Builds and reads the integer code of the system-proxy kind, in which the failure and the
 * partial-write flag travel together. The builders put a table index in the low byte, and the
 * lookup masks it out again to find the row in the same table. The functions that wrap or join
 * chains read the flag before they replace the kind or turn a chain into text, as it would be lost
 * otherwise.
 */
#include "src/utils/sysproxy-error.h"

#include <array>

namespace tolvane::utils {
namespace {

struct Entry {
  std::string_view code;
  std::string_view text;
};

// Indexed by the enumerator's value, so the rows keep the order of SysproxyError: GuardStopped is
// 3 and finds the fourth row.
constexpr std::array<Entry, 6> kEntries = {{
    {"SYSPROXY_PRIVILEGE_REQUIRED", "system proxy write requires elevated privileges"},
    {"SYSPROXY_DIRECT_FALLBACK", "system proxy failed and fell back to direct: "},
    {"SYSPROXY_SIDECAR_WHILE_SERVICE_READY", "system proxy write was refused locally while the service was ready"},
    {"SYSPROXY_GUARD_STOPPED", "system proxy guard stopped after repeated failures: "},
    {"SYSPROXY_CORE_NOT_READY", "the core is not ready, so the system proxy was not enabled"},
    {"SYSPROXY_SYSTEM_CALL_FAILED", "a system call failed while writing the desktop's proxy settings"},
}};

std::string text_of(SysproxyError error, std::string_view detail) {
  std::string text(kEntries[static_cast<std::size_t>(error)].text);
  if (error == SysproxyError::DirectFallback || error == SysproxyError::GuardStopped) text += detail;
  return text;
}

// The code of a system-proxy chain: the error's index in the low byte (kNoError when the chain has
// only the marker), the partial-write flag above it.
constexpr int kNoError = 0xFF;
constexpr int kPartialFlag = 0x100;

// The kind is tested first because bit 0x100 in another kind's code is not this flag.
bool partial_bit(const Error& error) { return error.is(ErrorKind::SystemProxy) && (error.code() & kPartialFlag) != 0; }

}  // namespace

std::string_view sysproxy_error_code(SysproxyError error) { return kEntries[static_cast<std::size_t>(error)].code; }

Error sysproxy_error(SysproxyError error, std::string_view detail) {
  return Error(ErrorKind::SystemProxy, text_of(error, detail), static_cast<int>(error));
}

Error sysproxy_error_over(Error lower, SysproxyError error, std::string_view detail) {
  // A lower code of 0x102 wrapped as CoreNotReady (4) becomes 0x104: the failure changes and the
  // flag stays.
  const int partial = partial_bit(lower) ? kPartialFlag : 0;
  lower.context(text_of(error, detail));
  lower.set_kind(ErrorKind::SystemProxy, static_cast<int>(error) | partial);
  return lower;
}

std::optional<std::string_view> sysproxy_code_of(const Error& error) {
  if (!error.is(ErrorKind::SystemProxy)) return std::nullopt;
  // A chain with only the marker has 0x1FF, which masks to 255, past the last row, and so gives
  // none.
  const auto index = static_cast<std::size_t>(error.code() & 0xFF);
  if (error.code() < 0 || index >= kEntries.size()) return std::nullopt;
  return kEntries[index].code;
}

bool has_partial_write(const Error& error) { return partial_bit(error); }

Error mark_partial_write(Error error) {
  if (partial_bit(error)) return error;
  // An index already present is kept, so 3 becomes 0x103.
  const int index = error.is(ErrorKind::SystemProxy) ? (error.code() & 0xFF) : kNoError;
  error.context(std::string(kSysproxyPartialWrite));
  error.set_kind(ErrorKind::SystemProxy, index | kPartialFlag);
  return error;
}

Error format_rollback_error(Error earlier, Error rollback) {
  // Taken before the moves below; the chain that becomes text no longer carries its code.
  const bool partial = partial_bit(earlier) || partial_bit(rollback);
  Error result;
  if (!sysproxy_code_of(earlier) && sysproxy_code_of(rollback)) {
    std::string text = "this rollback followed an earlier failure: " + earlier.full();
    result = std::move(rollback).context(std::move(text));
  } else {
    std::string text = "the rollback that followed also failed: " + rollback.full();
    result = std::move(earlier).context(std::move(text));
  }
  return partial ? mark_partial_write(std::move(result)) : result;
}

}  // namespace tolvane::utils
