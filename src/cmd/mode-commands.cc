// The proxies page's commands: the core's mode, the proxy view and the delay test, each over the
// program's proxy-mode features.
#include <nlohmann/json.hpp>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/config/config.h"
#include "src/feat/modes/proxy-mode.h"
#include "src/feat/modes/proxy-modes.h"
#include "src/feat/modes/proxy-view.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd::body {

namespace {

CommandResult features_missing(std::string_view command) {
  return reject(CommandError::from_text(not_available_text(command)));
}

}  // namespace

runtime::Task<CommandResult> patch_clash_mode(CommandServices& services, Args args) {
  auto modes = services.proxy_modes();
  if (!modes) co_return features_missing("patch_clash_mode");
  auto op = feat::modes::change_clash_mode(args.text("payload"), modes->services());
  auto changed = co_await std::move(op);
  if (!changed) co_return reject(CommandError::with_code(codes::kClashModeUpdateFailed, changed.error()));
  // The core runs in the new mode, but "config.yaml" still holds the old one: the page must not
  // take that for a switch that was kept.
  if (changed->save_failure) {
    LOG_ERROR(LogType::Core, "{}", changed->save_failure->full());
    co_return reject(CommandError::with_code(codes::kClashModeUpdateFailed, *changed->save_failure));
  }
  co_return Json();
}

runtime::Task<CommandResult> get_clash_mode(CommandServices&, Args) {
  auto store = co_await config::Config::global();
  auto base = store->base()->committed();
  const yaml::Value* mode = base->mapping().get("mode");
  if (!mode || !mode->is_string()) co_return Json();
  co_return Json(*mode->as_string());
}

runtime::Task<CommandResult> get_proxy_view(CommandServices& services, Args) {
  auto modes = services.proxy_modes();
  if (!modes) co_return features_missing("get_proxy_view");
  auto op = feat::modes::build_proxy_view(modes->services());
  auto view = co_await std::move(op);
  if (!view) co_return reject(CommandError::from_error(view.error()));
  co_return platform::shell::text_answer(view->to_json());
}

runtime::Task<CommandResult> test_delay(CommandServices& services, Args args) {
  auto modes = services.proxy_modes();
  if (!modes) co_return features_missing("test_delay");
  auto op = modes->delay_probe().test_delay(args.text("url"));
  auto delay = co_await std::move(op);
  if (delay) co_return Json(*delay);
  // The page shows every failure as no answer.
  LOG_ERROR(LogType::Cmd, "get clash delay failed: {}", delay.error().full());
  co_return Json(feat::modes::kNoAnswerDelay);
}

}  // namespace tolvane::cmd::body
