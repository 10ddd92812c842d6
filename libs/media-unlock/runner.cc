/*
 * Maps a service index to its check, puts a time limit round it, and runs either the whole table
 * or one service by name. Both ways go through run_unlock_check_with_timeout, so a single check
 * and a full run report a timeout alike. In a full run the joining loop also starts the remaining
 * checks, one for each task that ends, and it finishes when the task set is empty.
 */
#include "libs/media-unlock/runner.h"

#include "libs/logging/log.h"
#include "libs/media-unlock/checks.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task-set.h"

namespace tolvane::media_unlock {
namespace {

// The slot numbers must follow UNLOCK_SERVICE_NAMES: a timed-out check is reported under the name
// at its index, so swapped slots would label the failure with another service.
UnlockChecks make_default_checks() {
  UnlockChecks checks;
  checks[0] = [](CheckClient& c) { return check_bilibili_mainland(c); };
  checks[1] = [](CheckClient& c) { return check_bilibili_hk_mo_tw(c); };
  checks[2] = [](CheckClient& c) { return check_chatgpt(c); };
  checks[3] = [](CheckClient& c) { return check_claude(c); };
  checks[4] = [](CheckClient& c) { return check_gemini(c); };
  checks[5] = [](CheckClient& c) { return check_youtube_premium(c); };
  checks[6] = [](CheckClient& c) { return check_bahamut_anime(c); };
  checks[7] = [](CheckClient& c) { return check_netflix(c); };
  checks[8] = [](CheckClient& c) { return check_disney_plus(c); };
  checks[9] = [](CheckClient& c) { return check_prime_video(c); };
  checks[10] = [](CheckClient& c) { return check_spotify(c); };
  checks[11] = [](CheckClient& c) { return check_tiktok(c); };
  return checks;
}

}  // namespace

const UnlockChecks& default_unlock_checks() {
  // Built on the first call and kept for the rest of the program, so tasks may hold a reference to
  // it.
  static const UnlockChecks checks = make_default_checks();
  return checks;
}

runtime::Task<UnlockItem> run_unlock_check(std::uint8_t index, CheckClient& client, const UnlockChecks& checks) {
  // at() throws for an index past the table's last slot, 11.
  auto op = checks.at(index)(client);
  co_return co_await std::move(op);
}

// The client is taken by value so that this coroutine holds a share of it; the inner check gets
// only a reference, which must stay valid until it ends.
runtime::Task<UnlockItem> run_unlock_check_with_timeout(std::uint8_t index, std::shared_ptr<CheckClient> client,
                                                        const UnlockChecks& checks, std::chrono::nanoseconds limit) {
  auto op = runtime::timeout(limit, run_unlock_check(index, *client, checks));
  auto done = co_await std::move(op);
  // An empty result means the limit passed before the check answered.
  if (done) co_return std::move(*done);
  co_return make_unlock_item(UNLOCK_SERVICE_NAMES.at(index), "Failed", std::nullopt);
}

runtime::Task<std::vector<UnlockItem>> check_all_unlock(std::shared_ptr<CheckClient> client,
                                                        std::function<void(const UnlockItem&)> on_complete,
                                                        const UnlockChecks& checks, std::chrono::nanoseconds limit) {
  runtime::Runtime& rt = runtime::current();
  runtime::TaskSet<UnlockItem> tasks;
  std::uint8_t next = 0;
  auto start_next = [&] {
    tasks.spawn(rt, run_unlock_check_with_timeout(next, client, checks, limit));
    ++next;
  };
  while (next < UNLOCK_MAX_PARALLEL) start_next();
  std::vector<UnlockItem> results;
  for (;;) {
    auto ended_op = tasks.join_next();
    auto ended = co_await std::move(ended_op);
    // join_next gives nothing once no task is left, which is the loop's only exit.
    if (!ended) break;
    if (*ended) {
      // The callback has to come first, because the next line moves the record away.
      if (on_complete) on_complete(**ended);
      results.push_back(std::move(**ended));
    } else {
      LOG_ERROR(LogType::Network, "任务执行失败: {}", ended->error().message());
    }
    // Reached after a failed task too, so a failure does not shorten the run. Indexes 0 to 3 start
    // up front, the first end starts 4, the eighth starts 11, and the last four ends start
    // nothing.
    if (next < UNLOCK_SERVICE_NAMES.size()) start_next();
  }
  co_return results;
}

runtime::Task<Result<UnlockItem>> check_unlock_by_name(std::string name, std::shared_ptr<CheckClient> client,
                                                       const UnlockChecks& checks, std::chrono::nanoseconds limit) {
  std::uint8_t index = unlock_item_order(name);
  if (index == kNoService) co_return fail("未知的流媒体检测项目: " + name);
  auto op = run_unlock_check_with_timeout(index, std::move(client), checks, limit);
  co_return co_await std::move(op);
}

}  // namespace tolvane::media_unlock
