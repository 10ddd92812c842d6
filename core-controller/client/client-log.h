// The client's two log targets: one for the client, one for its streams. Lines carry no area tag; the
// target tells where they come from.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "libs/logging/log.h"

namespace tolvane::core_controller {

inline constexpr std::string_view kClientLogTarget = "mihomo";
inline constexpr std::string_view kStreamLogTarget = "mihomo::ws";

}  // namespace tolvane::core_controller

#define CLIENT_LOG(level, target, ...)                                                      \
  do {                                                                                      \
    if (::tolvane::logging::enabled(level, target))                                         \
      ::tolvane::logging::submit(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
