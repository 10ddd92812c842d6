// The area tag that opens every back-end log line ("[Core]", "[Config]", …), so one log file can be
// read by area. The text form is the variant's name in square brackets and ignores width and fill.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tolvane {

enum class LogType : std::uint8_t {
  Cmd,
  Core,
  Config,
  Setup,
  System,
  SysSignal,
  Service,
  Hotkey,
  Window,
  Tray,
  Timer,
  Frontend,
  Backup,
  File,
  Lightweight,
  Network,
  ProxMode,  // spelled without a y, as the logs have always read
  Validate,
  ClashZeltoTam,
};

inline constexpr int kLogTypeCount = 19;

[[nodiscard]] constexpr std::string_view log_type_tag(LogType t) {
  switch (t) {
    case LogType::Cmd: return "[Cmd]";
    case LogType::Core: return "[Core]";
    case LogType::Config: return "[Config]";
    case LogType::Setup: return "[Setup]";
    case LogType::System: return "[System]";
    case LogType::SysSignal: return "[SysSignal]";
    case LogType::Service: return "[Service]";
    case LogType::Hotkey: return "[Hotkey]";
    case LogType::Window: return "[Window]";
    case LogType::Tray: return "[Tray]";
    case LogType::Timer: return "[Timer]";
    case LogType::Frontend: return "[Frontend]";
    case LogType::Backup: return "[Backup]";
    case LogType::File: return "[File]";
    case LogType::Lightweight: return "[Lightweight]";
    case LogType::Network: return "[Network]";
    case LogType::ProxMode: return "[ProxMode]";
    case LogType::Validate: return "[Validate]";
    case LogType::ClashZeltoTam: return "[ClashZeltoTam]";
  }
  return "[?]";
}

}  // namespace tolvane

template <>
struct fmt::formatter<tolvane::LogType> {
  // The tag is written as it stands: no width, fill or precision applies.
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(tolvane::LogType t, Ctx& ctx) const {
    auto tag = tolvane::log_type_tag(t);
    return std::copy(tag.begin(), tag.end(), ctx.out());
  }
};
