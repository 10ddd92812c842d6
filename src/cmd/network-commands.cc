// The operating system's proxy settings as the page shows them.
#include <fmt/format.h>

#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd::body {

// The read is awaited before anything is built, so a failed read answers with an error instead of
// a half-filled object.
runtime::Task<CommandResult> get_sys_proxy(CommandServices& services, Args) {
  auto read = services.read_system_proxy();
  auto proxy = co_await std::move(read);
  if (!proxy) co_return std::unexpected(CommandError::to_error_answer(CommandError::from_error(proxy.error())));
  // The ordered type keeps the keys as they are set here: enable, server, bypass. The default JSON
  // object would sort them by name and put bypass first.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enable"] = proxy->enable;
  // Host "localhost" and port 7890 become "localhost:7890".
  out["server"] = fmt::format("{}:{}", proxy->host, proxy->port);
  out["bypass"] = proxy->bypass;
  co_return platform::shell::ordered_answer(out);
}

runtime::Task<CommandResult> get_auto_proxy(CommandServices& services, Args) {
  auto read = services.read_auto_proxy();
  auto proxy = co_await std::move(read);
  if (!proxy) co_return std::unexpected(CommandError::to_error_answer(CommandError::from_error(proxy.error())));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enable"] = proxy->enable;
  out["url"] = proxy->url;
  co_return platform::shell::ordered_answer(out);
}

}  // namespace tolvane::cmd::body
