// What passes between the program and its desktop settings helper (`tolvane-desktop-settings`),
// which runs one operation of GNOME's proxy store on GIO's default backend and ends: one request on
// the helper's standard input, one answer on its standard output, each in the contained run's
// frame (platform/process/contained-run.h).
//
// Both are GVariant records of fixed types, so a cut or garbled record reads as an error (or as
// the type's default values, which the answer's own check catches), never past its end; the frame
// is bounded before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "platform/internet-settings/desktop-proxy.h"

namespace tolvane::platform::internet_settings {

// The helper's file name, beside the running program's own.
inline constexpr std::string_view kDesktopSettingsProgram = "tolvane-desktop-settings";

// A request is a few hundred bytes; an answer holds the store's values and a few texts.
inline constexpr std::size_t kMaxSettingsRequestBytes = 1 << 20;
inline constexpr std::size_t kMaxSettingsAnswerBytes = 1 << 20;

enum class SettingsOperation : std::uint32_t {
  Open = 1,  // the store's own check: the schema and a backend that keeps settings
  Read = 2,
  Write = 3,
  Keep = 4,
  PutBack = 5,
};

struct SettingsRequest {
  SettingsOperation operation = SettingsOperation::Open;
  DesktopProxySettings settings;  // for a write
  StoreKeys keys;                 // for a put-back
};

// The store's answer as it stands: its failure (kind, code and the message chain, outermost
// first), the warnings it would have logged, and the values a read or a keep gives.
struct SettingsAnswer {
  bool ok = true;
  ErrorKind kind = ErrorKind::Other;
  int code = 0;
  std::vector<std::string> error_chain;
  std::vector<std::string> warnings;
  DesktopProxySettings settings;
  StoreKeys keys;

  void fail_with(const Error& error);
  // The failure as the store gave it.
  [[nodiscard]] Error error() const;
};

[[nodiscard]] std::string encode_settings_request(const SettingsRequest& request);
[[nodiscard]] Result<SettingsRequest> decode_settings_request(std::string_view bytes);
[[nodiscard]] std::string encode_settings_answer(const SettingsAnswer& answer);
[[nodiscard]] Result<SettingsAnswer> decode_settings_answer(std::string_view bytes);

}  // namespace tolvane::platform::internet_settings
