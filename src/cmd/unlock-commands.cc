// The streaming checks: the pending list, a full run that reports each record on its channel as it
// ends, and one service again by name. Each call builds its own check client, so two calls share no
// cookies and no limit.
#include "libs/media-unlock/runner.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {
namespace {

using media_unlock::UnlockItem;

using Ordered = nlohmann::ordered_json;

Ordered unlock_item_tree(const UnlockItem& item) {
  Ordered out = Ordered::object();
  out["name"] = item.name;
  out["status"] = item.status;
  out["region"] = item.region ? Ordered(*item.region) : Ordered();
  out["check_time"] = item.check_time ? Ordered(*item.check_time) : Ordered();
  return out;
}

platform::shell::Answer unlock_item_value(const UnlockItem& item) { return platform::shell::ordered_answer(unlock_item_tree(item)); }

platform::shell::Answer unlock_items_value(const std::vector<UnlockItem>& items) {
  Ordered out = Ordered::array();
  for (const UnlockItem& item : items) out.push_back(unlock_item_tree(item));
  return platform::shell::ordered_answer(out);
}

}  // namespace

namespace body {

runtime::Task<CommandResult> check_media_unlock(CommandServices& services, Args args) {
  auto channel = args.channel("onComplete");
  auto build = services.build_unlock_client();
  auto client = co_await std::move(build);
  if (!client) co_return std::unexpected(Json(client.error().full()));
  auto report = [channel](const UnlockItem& item) {
    if (channel) discard(channel->send(unlock_item_value(item)), "a page that went away misses the rest; the answer keeps it");
  };
  auto run = media_unlock::check_all_unlock(std::move(*client), report, services.unlock_checks());
  auto items = co_await std::move(run);
  co_return unlock_items_value(items);
}

runtime::Task<CommandResult> check_media_unlock_item(CommandServices& services, Args args) {
  // The client comes first: when it cannot be built, even an unknown name gets its text.
  auto build = services.build_unlock_client();
  auto client = co_await std::move(build);
  if (!client) co_return std::unexpected(Json(client.error().full()));
  auto run = media_unlock::check_unlock_by_name(args.text("name"), std::move(*client), services.unlock_checks());
  auto item = co_await std::move(run);
  if (!item) co_return std::unexpected(Json(item.error().full()));
  co_return unlock_item_value(*item);
}

CommandResult get_unlock_items(CommandServices&, const Args&) { return unlock_items_value(media_unlock::get_unlock_items()); }

}  // namespace body
}  // namespace tolvane::cmd
