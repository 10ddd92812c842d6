// The controller's live streams (traffic, memory, connections, their count, logs) as WebSocket
// connections whose text frames are forwarded to a front-end channel.
//
// The pure steps live here so tests call them directly: the URL, the JSON body rule that turns a frame
// into one JSON message, and the reduction of a connection list to its count. The connection itself
// (Beast, over the controller's socket or TCP) stays inside ws-stream.cc; `Mihomo::connect_ws` opens
// it, registers it and starts its receive task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-controller/client/mihomo-settings.h"
#include "libs/base/error.h"

namespace tolvane::core_controller {

// "ws://localhost/PATH?k=v" over the pipe (no secret); "ws://HOST:PORT/PATH?token=SECRET&k=v" over TCP,
// the token percent-encoded, always present and first.
[[nodiscard]] Result<std::string> build_ws_url(const MihomoSettings& settings, std::string_view path,
                                               const std::vector<std::pair<std::string, std::string>>& query);

// One JSON value (blanks around it allowed) stays as it is; anything else becomes a JSON string.
[[nodiscard]] std::string to_json_body(std::string_view text);

// {"count":N} for a connection list ({"connections":[…]} or [[…]]); anything else unchanged.
[[nodiscard]] std::string parse_connections_count(std::string_view text);

// What one item read from a stream gives: an optional message and whether the stream is closing.
enum class WsItemKind { Text, OtherData, Close, Error };
struct WsFramePayload {
  std::optional<std::string> message;
  bool close = false;
};
[[nodiscard]] WsFramePayload ws_frame_payload(WsItemKind kind, std::string_view text);

}  // namespace tolvane::core_controller
