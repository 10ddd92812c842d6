// The streaming-check commands through the dispatcher: the pending list, a full run on its channel,
// one service by name, the refusals as plain texts, and the real client through the stand-in core's
// mixed port.
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/media-unlock/tests/check-doubles.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/cmd/command-table.h"
#include "src/cmd/tests/services-double.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/standin-core.h"
#include "src/utils/network/tests/unlock-stub.h"
#include "src/utils/network/unlock-client.h"

namespace tolvane::cmd {
namespace {

using media_unlock::CheckClient;
using media_unlock::testing::Doubles;

// Command services whose check client and check table a test chooses.
class UnlockServices : public testing::CommandServicesDouble {
 public:
  // Called once for each client build while real_client is false. The default makes a new
  // NoNetwork client each time; a test swaps in a failing factory to see how the commands pass the
  // failure on.
  std::function<Result<std::shared_ptr<CheckClient>>()> client = [] {
    return Result<std::shared_ptr<CheckClient>>(std::make_shared<media_unlock::testing::NoNetwork>());
  };
  bool real_client = false;
  const media_unlock::UnlockChecks* checks = nullptr;

  // client() runs here, before the task is awaited. Its result enters the inner coroutine as a
  // parameter, so the coroutine frame owns it; a capture would live in the temporary lambda, which
  // is gone once this statement ends.
  runtime::Task<Result<std::shared_ptr<CheckClient>>> build_unlock_client() override {
    if (real_client) return CommandServices::build_unlock_client();
    return [](Result<std::shared_ptr<CheckClient>> made) -> runtime::Task<Result<std::shared_ptr<CheckClient>>> {
      co_return made;
    }(client());
  }
  // Only a pointer is kept, so a test's table must outlive the calls that use it; null means the
  // base class's table.
  const media_unlock::UnlockChecks& unlock_checks() override { return checks ? *checks : CommandServices::unlock_checks(); }
};

class UnlockCommandsTest : public ::testing::Test {
 protected:
  // Puts the earlier runtime back before this one shuts down, so the shared slot does not name a
  // stopped runtime.
  ~UnlockCommandsTest() override {
    runtime::install_shared(previous_);
    rt_->shutdown();
  }
  // Starts the call in its own task; the channel of "onComplete" is `channel_`.
  runtime::JoinHandle<CommandResult> start(std::string name, Json args) {
    CommandCall c{std::move(name), std::move(args), "main", nullptr};
    // Ignores the id it is given, so whatever channel id the arguments carry leads to channel_,
    // where sent() reads.
    c.channel = [this](const std::string&) -> std::shared_ptr<platform::shell::ProgressChannel> { return channel_; };
    auto run = invoke_handler(services_, std::move(c));
    EXPECT_TRUE(run.has_value());
    return runtime::spawn(*rt_, std::move(*run));
  }
  // The answer as a tree, read by key as the page reads it.
  using TreeResult = std::expected<Json, Json>;
  TreeResult finish(runtime::JoinHandle<CommandResult> run) {
    // A task that could not be joined becomes an ordinary refusal with the text "join failed", so
    // the test fails on its expectations and not on an empty result.
    auto r = runtime::block_on(*rt_, run.join()).value_or(CommandResult(std::unexpected(Json("join failed"))));
    if (!r) return std::unexpected(std::move(r.error()));
    return platform::shell::answer_tree(*r);
  }
  TreeResult call(std::string name, Json args = Json::object()) { return finish(start(std::move(name), std::move(args))); }
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (auto& [n, m] : channel_->messages()) out.push_back(m);
    return out;
  }

  // Stands before previous_ because members are initialised in declaration order:
  // install_shared(rt_) needs the runtime already made, and hands back the one it replaced for the
  // destructor to restore.
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
  std::shared_ptr<runtime::Runtime> previous_ = runtime::install_shared(rt_);
  std::shared_ptr<platform::shell::RecordingChannel> channel_ = std::make_shared<platform::shell::RecordingChannel>();
  UnlockServices services_;
  Doubles doubles_;
};

const Json kFull = Json{{"onComplete", "__CHANNEL__:7"}};

using FeatureCommandsUnlock = UnlockCommandsTest;
using MediaUnlockCommands = UnlockCommandsTest;

// The doubles hold each check until it is released, so the test sets the order of the ends: check
// 2, then check 0, then the rest. The answer must follow that order, not the table's.
TEST_F(FeatureCommandsUnlock, FourAtMostAndTheChannelInTheAnswersOrder) {
  services_.checks = &doubles_.checks;
  auto run = start("check_media_unlock", kFull);
  ASSERT_TRUE(test_support::eventually([&] { return doubles_.started().size() == 4; }));
  EXPECT_EQ(doubles_.started(), (std::vector<int>{0, 1, 2, 3}));  // no fifth before one ends
  // Answers in the order they end, each on the channel as it ends.
  doubles_.release(2);
  // Waits for the record to reach the channel before the next release; two checks released
  // together could end in either order.
  ASSERT_TRUE(test_support::eventually([&] { return sent().size() == 1; }));
  doubles_.release(0);
  ASSERT_TRUE(test_support::eventually([&] { return sent().size() == 2; }));
  doubles_.release_all();
  auto answer = finish(std::move(run));
  ASSERT_TRUE(answer) << answer.error().dump();
  ASSERT_EQ(answer->size(), 12u);
  EXPECT_EQ(doubles_.most_running(), 4);
  EXPECT_EQ(sent(), std::vector<Json>(answer->begin(), answer->end()));
  // Check 2 ended first, so its record heads the answer although it is third in the table; check 0
  // follows at index 1.
  EXPECT_EQ((*answer)[0]["name"], "ChatGPT Web");
  EXPECT_EQ((*answer)[0]["status"], "Yes");
  EXPECT_TRUE((*answer)[0]["region"].is_null());
  EXPECT_TRUE((*answer)[0]["check_time"].is_string());
  EXPECT_EQ((*answer)[1]["name"], "哔哩哔哩大陆");
  // The channel's own message numbers must run from 0 to 11 without a gap.
  auto numbers = channel_->messages();
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i].first, i);
}

// One of the twelve checks throws, so 12 - 1 = 11 records reach both the answer and the channel,
// and the run as a whole still succeeds.
TEST_F(FeatureCommandsUnlock, AFailedTaskLeavesElevenItemsAndOneLine) {
  logging::ScopedCapture capture;
  services_.checks = &doubles_.checks;
  doubles_.throws[5] = true;
  doubles_.release_all();
  auto answer = call("check_media_unlock", kFull);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 11u);
  EXPECT_EQ(sent().size(), 11u);
  int lines = 0;
  for (const auto& line : capture->lines()) {
    if (!line.message.starts_with("[Network] 任务执行失败: ")) continue;
    ++lines;
    // The runner's own form: target "app" and the library's module path.
    EXPECT_EQ(line.target, "app");
    EXPECT_EQ(logging::module_path_of(line.file), "libs::media_unlock::runner");
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(FeatureCommandsUnlock, RefusalsArePlainTexts) {
  services_.checks = &doubles_.checks;
  doubles_.release_all();
  auto unknown = call("check_media_unlock_item", Json{{"name", "netflix"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Json("未知的流媒体检测项目: netflix"));
  // Names match by exact case: "netflix" is refused before a check starts, while "Netflix" below
  // runs.
  EXPECT_TRUE(doubles_.started().empty());
  auto netflix = call("check_media_unlock_item", Json{{"name", "Netflix"}});
  ASSERT_TRUE(netflix);
  EXPECT_EQ((*netflix)["name"], "Netflix");

  services_.client = [] { return Result<std::shared_ptr<CheckClient>>(fail("创建HTTP客户端失败: no share")); };
  auto full = call("check_media_unlock", kFull);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Json("创建HTTP客户端失败: no share"));
  EXPECT_TRUE(sent().empty());
  // The client is built before the name is looked at.
  EXPECT_EQ(call("check_media_unlock_item", Json{{"name", "netflix"}}).error(), Json("创建HTTP客户端失败: no share"));
  // 7 is the slot of the one Netflix call that went through; the calls with the failing client
  // added nothing.
  EXPECT_EQ(doubles_.started(), std::vector<int>{7});
}

TEST_F(FeatureCommandsUnlock, OneCheckSendsThroughTheStandInMixedPortWithItsCookies) {
  testing_support::UnlockStub origin;
  origin.route("/set", {200, {{"Set-Cookie", "sid=abc; Path=/"}}, "set"});
  origin.route("/next", {200, {}, "next"});
  testing_support::StandInMixedPort core;
  ASSERT_NE(core.port(), 0);
  services_.network.mixed_port = [port = core.port()]() -> runtime::Task<std::uint16_t> { co_return port; };
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  media_unlock::UnlockChecks checks = media_unlock::default_unlock_checks();
  // Fills Netflix's slot with two requests on one client, so that a cookie set by the first can
  // show up on the second. Both must succeed for "Yes".
  checks[7] = [base](CheckClient& c) -> runtime::Task<media_unlock::UnlockItem> {
    auto first = co_await c.send(media_unlock::CheckRequest::get(base + "/set"));
    auto second = co_await c.send(media_unlock::CheckRequest::get(base + "/next"));
    co_return media_unlock::make_unlock_item("Netflix", first && second ? "Yes" : "Failed", std::nullopt);
  };
  services_.real_client = true;
  services_.checks = &checks;
  EXPECT_EQ(call("check_media_unlock_item", Json{{"name", "Netflix"}}).value()["status"], "Yes");
  EXPECT_EQ(call("check_media_unlock_item", Json{{"name", "Netflix"}}).value()["status"], "Yes");

  auto logged = core.requests();
  // Two calls of two requests each: entries 0 and 1 are the first call's /set and /next, entries 2
  // and 3 the second's.
  ASSERT_EQ(logged.size(), 4u);
  for (const auto& r : logged) EXPECT_EQ(testing_support::logged_header(r, "User-Agent"), utils::network::kUnlockUserAgent);
  // A full URL as the target is the form a client sends to an HTTP proxy; a direct request would
  // carry only the path.
  EXPECT_EQ(logged[0]["target"], base + "/set");
  EXPECT_EQ(testing_support::logged_header(logged[1], "Cookie"), "sid=abc");
  EXPECT_EQ(testing_support::logged_header(logged[2], "Cookie"), "");  // the second call has a store of its own
}

TEST_F(MediaUnlockCommands, PendingListThroughTheDispatcher) {
  auto answer = call("get_unlock_items");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 12u);
  EXPECT_EQ((*answer)[0], Json::parse(R"({"name":"哔哩哔哩大陆","status":"Pending","region":null,"check_time":null})"));
  EXPECT_EQ((*answer)[11]["name"], "TikTok");
}

}  // namespace
}  // namespace tolvane::cmd
