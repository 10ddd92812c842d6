/*
 * Exercises the shell's state registry, answer and bridge-message handling, page and launch-link
 * checks, and the recording app, builder and channel. The tests that post work to a recording app
 * call drain() before they read the results, since the app's main thread is not the test's own.
 * The builder test goes further: it runs the whole loop while a second thread asks it to exit. The
 * command test drives a coroutine handler to its end with block_on and then looks at the channel
 * the handler wrote to.
 */
#include <gtest/gtest.h>

#include "platform/shell/commands.h"

#include "platform/shell/bridge-message.h"

#include "libs/base/panic.h"
#include "libs/runtime/task.h"
#include "platform/shell/recording/recording-shell.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::platform::shell {
namespace {

// A state type for these tests. Its port is never read; only the type and the shared pointer's
// identity count.
struct Mihomo {
  int port = 9090;
};

TEST(StateRegistry, RegisteredOnceAndMissingStateIsAPanicNamingTheType) {
  StateRegistry reg;
  auto first = std::make_shared<Mihomo>();
  EXPECT_TRUE(reg.manage(first));
  // A second value of the same type is turned down and the first stays in place, which the pointer
  // comparison below proves: an equal copy would not pass it.
  EXPECT_FALSE(reg.manage(std::make_shared<Mihomo>()));
  EXPECT_EQ(reg.state<Mihomo>(), first);
  try {
    (void)reg.state<int>();
    // FAIL() returns from the test and throws nothing, so the catch below sees only the registry's
    // own panic.
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "state() called before manage() for int");
  }
}

// An encoded answer is its text as it stands; any other value is dumped, invalid UTF-8 replaced; a
// binary value is a tree like any other, whatever its subtype (the one that once marked an encoded
// answer included), so no tree passes for a written text.
TEST(AnswerText, EncodedAnswersAsTheyStandOtherValuesDumped) {
  // The members are deliberately out of alphabetical order: the text must keep "b" before "a",
  // while the tree compares equal whatever the order.
  const Answer encoded = encoded_answer(R"({"b":1,"a":[true]})");
  EXPECT_TRUE(is_encoded_answer(encoded));
  EXPECT_EQ(answer_text(encoded), R"({"b":1,"a":[true]})");
  EXPECT_EQ(answer_tree(encoded), Json::parse(R"({"a":[true],"b":1})"));
  // A plain tree is dumped with its keys sorted, so "b" set first still comes out second.
  EXPECT_EQ(answer_text(Json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  EXPECT_EQ(answer_text(Json("bad \xff" " byte")), "\"bad \xEF\xBF\xBD" " byte\"");
  EXPECT_FALSE(is_encoded_answer(Json::binary({1, 2}, 7)));
  // The two bytes spell "{}", yet a binary value is not taken for written JSON; its dump below
  // lists them as 123 and 125, with 0x4A as subtype 74.
  EXPECT_FALSE(is_encoded_answer(Json::binary({0x7b, 0x7d}, 0x4A)));
  EXPECT_FALSE(is_encoded_answer(Json::binary({1, 2})));
  EXPECT_EQ(answer_text(Json::binary({0x7b, 0x7d}, 0x4A)), R"({"bytes":[123,125],"subtype":74})");
  EXPECT_EQ(answer_tree(Json(5)), Json(5));
}

// Order-keeping answers are their own text: members as they were set, bytes that are no text as
// U+FFFD; read back as a tree they are the same value.
TEST(AnswerText, OrderedAnswersKeepTheirMembersOrder) {
  // ordered_json keeps insertion order, so "z" stays ahead of "a"; going through a sorted tree
  // would swap them.
  nlohmann::ordered_json j;
  j["z"] = 1;
  j["a"] = nlohmann::ordered_json::array({"x\xff"});
  const Answer ordered = ordered_answer(j);
  EXPECT_TRUE(is_encoded_answer(ordered));
  EXPECT_EQ(answer_text(ordered), "{\"z\":1,\"a\":[\"x\xEF\xBF\xBD\"]}");
  EXPECT_EQ(answer_tree(ordered)["z"], 1);
  // The stray byte 0xFE becomes the three bytes EF BF BD, and nothing else in the text moves.
  EXPECT_EQ(answer_text(text_answer("{\"b\":\"\xfe\",\"a\":2}")), "{\"b\":\"\xEF\xBF\xBD\",\"a\":2}");
  EXPECT_EQ(answer_text(text_answer(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

// What both shells take from a page's message: only an object with an unsigned id is answered,
// and the secret and kind are read whatever else the message holds.
TEST(BridgeMessage, CallsAnswerableOrNot) {
  // In turn: empty text, a list, a negative id, an id given as a string, an object cut short, and
  // a bare number.
  for (const char* unanswerable : {"", "[1]", R"({"id":-1})", R"({"id":"1","command":"a"})", "{\"id\":1", "7"})
    EXPECT_FALSE(read_bridge_call(unanswerable).has_value()) << unanswerable;
  auto call = read_bridge_call(R"({"kind":"invoke","id":5,"command":"get_profiles","secret":"s","args":{"a":[1]}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 5u);
  EXPECT_EQ(call->kind, "invoke");
  EXPECT_EQ(call->command, "get_profiles");
  EXPECT_EQ(call->secret, "s");
  EXPECT_EQ(call->args, Json::parse(R"({"a":[1]})"));
  EXPECT_FALSE(call->refusal);
  // A deep message keeps its id and secret, so the top frame's call gets its refusal.
  auto deep = read_bridge_call(R"({"id":6,"secret":"s","args":)" + std::string(200, '[') + std::string(200, ']') + "}");
  // The 200 nested lists exceed the limit of 128. The call still has a value, with the reason in
  // its refusal, so a caller must look at refusal before acting on the command.
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->id, 6u);
  EXPECT_EQ(deep->secret, "s");
  EXPECT_EQ(deep->refusal, "the message nests lists or objects deeper than 128 levels");
  auto bare = read_bridge_call(R"({"id":7})");
  ASSERT_TRUE(bare.has_value());
  // Missing fields get defaults: an empty command, and an empty object, not null, for the
  // arguments.
  EXPECT_EQ(bare->command, "");
  EXPECT_EQ(bare->args, Json::object());
}

TEST(BridgeMessage, ChannelArgumentsAreWholeNumbersAfterTheMark) {
  // 18446744073709551615 is the largest 64-bit unsigned value and must survive whole. A sign, no
  // digits, a trailing letter, a missing mark or a value that is no string leaves that argument
  // out without failing the others.
  auto ids = channel_arguments(Json{{"onEvent", "__CHANNEL__:12"}, {"big", "__CHANNEL__:18446744073709551615"},
                                    {"minus", "__CHANNEL__:-1"}, {"blank", "__CHANNEL__:"}, {"tail", "__CHANNEL__:3x"},
                                    {"plain", "12"}, {"number", 12}});
  EXPECT_EQ(ids, (std::map<std::string, std::uint64_t>{{"big", 18446744073709551615u}, {"onEvent", 12}}));
  // Channels are found by argument name, so a list yields none even when an element carries the
  // mark.
  EXPECT_TRUE(channel_arguments(Json::array({"__CHANNEL__:1"})).empty());
}

TEST(WindowPages, OnlyTheProgramsOwnPages) {
  // A query or a fragment after the path is allowed.
  for (auto ok : {"index.html", "settings/index.html", "index.html#/profile", "a/b.html?x=1"})
    EXPECT_TRUE(is_app_relative_page(ok)) << ok;
  // Refused are the empty path, a leading slash, anything with a scheme, steps up through "..",
  // and a backslash.
  for (auto bad : {"", "/etc/passwd", "https://example.com/", "../secret.html", "a/../../b", "file:x",
                   "javascript:alert(1)", "a\\b"})
    EXPECT_FALSE(is_app_relative_page(bad)) << bad;
}

TEST(RecordingApp, EmitReachesEveryWebViewAndEveryListenerOfThatName) {
  auto app = RecordingApp::create();
  auto main = app->add_window("main");
  auto other = app->add_window("settings");
  // Both listeners write to the same list, so a call to the one for the other name would show up
  // as "wrong".
  std::vector<Json> heard;
  app->listen("zelto://x", [&](const Json& j) { heard.push_back(j); });
  app->listen("zelto://y", [&](const Json&) { heard.push_back("wrong"); });
  // This emit runs on the main thread itself; the next test covers one from outside it.
  ASSERT_TRUE(app->run_on_main_thread([&] { EXPECT_TRUE(app->emit("zelto://x", Json{{"a", 1}})); }));
  app->drain();
  EXPECT_EQ(heard, (std::vector<Json>{Json{{"a", 1}}}));
  ASSERT_EQ(main->received().size(), 1u);
  ASSERT_EQ(other->received().size(), 1u);
  EXPECT_EQ(app->emitted().at(0).windows, (std::vector<std::string>{"main", "settings"}));
}

// From another thread an emit is posted to the main thread, as the shells do: its listeners hear it
// there, after the work posted before it.
TEST(RecordingApp, LayoutEmitFromAnotherThreadIsHeardOnTheMainThread) {
  auto app = RecordingApp::create();
  auto main = app->add_window("main");
  std::vector<std::string> order;
  bool heard_on_main = false;
  app->listen("zelto://x", [&](const Json&) {
    order.push_back("emit");
    heard_on_main = app->on_main_thread();
  });
  ASSERT_TRUE(app->run_on_main_thread([&] { order.push_back("posted before"); }));
  // Confirms that the emit below really comes from another thread; otherwise the order checked at
  // the end would prove nothing about posting.
  ASSERT_FALSE(app->on_main_thread());
  ASSERT_TRUE(app->emit("zelto://x", Json{{"a", 1}}));
  app->drain();
  EXPECT_EQ(order, (std::vector<std::string>{"posted before", "emit"}));
  EXPECT_TRUE(heard_on_main);
  ASSERT_EQ(main->received().size(), 1u);
}

TEST(RecordingApp, MainThreadRunsTasksInOrderAndRefusesAfterTheLoopEnds) {
  auto app = RecordingApp::create();
  std::vector<int> order;
  bool on_main = false;
  // The index is captured by value because a task may run after the loop has moved on; the rest is
  // captured by reference and outlives the drain.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app->run_on_main_thread([&, i] {
    order.push_back(i);
    on_main = app->on_main_thread();
  }));
  app->drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(on_main);
  // Once the loop has ended, posting returns an error, so a caller can tell that its task will not
  // run.
  app->end_loop();
  auto r = app->run_on_main_thread([] {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the event loop has ended");
}

TEST(RecordingApp, WindowsOutsideTheOwnOriginAreRefused) {
  auto app = RecordingApp::create();
  WindowOptions o;
  o.label = "main";
  o.page = "https://example.com/";
  EXPECT_FALSE(app->create_window(o).has_value());
  // The same label is used again on purpose: a refused window must not leave its label taken.
  o.page = "index.html";
  auto w = app->create_window(o);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(app->get_window("main"), *w);
  EXPECT_FALSE(app->create_window(o).has_value()) << "a second window with one label";
  // Destroying the window takes it out of the lookup, although the test still holds a pointer to
  // it.
  ASSERT_TRUE((*w)->destroy());
  EXPECT_EQ(app->get_window("main"), nullptr);
}

TEST(RecordingBuilder, PluginsInOrderSetupOnceOnMainThreadAndExitRequests) {
  RecordingBuilder builder;
  std::vector<std::string> inits;
  builder.plugin({"clash_zelto_sysinfo", [&](const AppHandle&) -> Status {
                    inits.push_back("sysinfo");
                    return {};
                  }})
      .plugin({"notification", nullptr})
      .plugin({"mihomo", [&](const AppHandle& app) -> Status {
                 inits.push_back("mihomo");
                 app.manage(std::make_shared<Mihomo>());
                 return {};
               }});
  int setups = 0;
  bool setup_on_main = false;
  std::shared_ptr<RecordingApp> recording;
  builder.setup([&](const AppHandle& app) {
    ++setups;
    // The downcast relies on the app behind this builder's handle being a RecordingApp.
    recording = std::static_pointer_cast<RecordingApp>(app.shared());
    setup_on_main = recording->on_main_thread();
  });
  auto built = builder.build();
  ASSERT_TRUE(built.has_value()) << built.error().full();
  EXPECT_EQ(builder.plugin_order(), (std::vector<std::string>{"clash_zelto_sysinfo", "notification", "mihomo"}));
  // The inits have run by the time build() returns, in the order the plugins were added.
  EXPECT_EQ(inits, (std::vector<std::string>{"sysinfo", "mihomo"}));
  auto handle = (*built)->handle();
  EXPECT_NE(handle.try_state<Notifications>(), nullptr);
  EXPECT_EQ(handle.try_state<Clipboard>(), nullptr) << "clipboard plugin was not added";

  std::vector<std::string> events;
  int prevented = 0;
  std::thread asker([&] {
    while (!recording) std::this_thread::yield();
    handle->exit(7);  // prevented by the handler below
    handle->exit(0);
  });
  // run() blocks until an exit request goes through unprevented, and returns that request's code.
  // Exit 7 is vetoed and the loop goes on; exit 0 then ends it, so the result is 0.
  int code = (*built)->run([&](const AppHandle&, RunEvent& e) {
    switch (e.kind()) {
      case RunEvent::Kind::Ready: events.push_back("ready"); break;
      case RunEvent::Kind::ExitRequested:
        // -1 stands for a request that carries no code.
        events.push_back("exit-requested " + std::to_string(e.exit_code().value_or(-1)));
        if (e.exit_code() == 7) {
          e.prevent();
          ++prevented;
        }
        break;
      case RunEvent::Kind::Exit: events.push_back("exit"); break;
      default: break;
    }
  });
  // The thread uses this test's locals by reference and must be joined before they go; destroying
  // a joinable std::thread would end the process.
  asker.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(setup_on_main);
  EXPECT_EQ(prevented, 1);
  // There is one "exit", after the second request: the vetoed one produces no exit event.
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit-requested 7", "exit-requested 0", "exit"}));

  RecordingBuilder failing;
  failing.fail_build("no display");
  EXPECT_FALSE(failing.build().has_value());
}

TEST(RecordingApp, CommandBridgeCarriesNameArgumentsLabelAndProgress) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  auto app = RecordingApp::create();
  // The handler captures nothing and takes the call by value, so the coroutine's own frame holds
  // what it needs after a suspension.
  app->set_command_handler([](CommandCall call) -> runtime::Task<CommandResult> {
    if (call.name != "import_profile") co_return std::unexpected(Json("unknown command " + call.name));
    auto progress = call.channel("onProgress");
    for (int i = 0; i < 3; ++i) (void)progress->send(Json{{"done", i}});
    co_return Json{{"url", call.args["url"]}, {"from", call.window_label}};
  });
  auto ok = runtime::block_on(*rt, app->invoke("import_profile", Json{{"url", "http://127.0.0.1/sub"}}));
  // There are two layers of result: the outer one tells whether the task ran to its end, the inner
  // one whether the command succeeded. The unknown command below has a value outside and an error
  // inside.
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->has_value());
  // No label was given to invoke(), so the call comes from "main".
  EXPECT_EQ(**ok, (Json{{"url", "http://127.0.0.1/sub"}, {"from", "main"}}));
  ASSERT_NE(app->channel("onProgress"), nullptr);
  EXPECT_EQ(app->channel("onProgress")->messages().size(), 3u);
  auto bad = runtime::block_on(*rt, app->invoke("nope", Json::object(), "settings"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->error(), Json("unknown command nope"));
  rt->shutdown();
}

TEST(RecordingChannel, MessagesAreNumberedInOrder) {
  RecordingChannel ch;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.send(Json{{"step", i}}));
  auto m = ch.messages();
  ASSERT_EQ(m.size(), 3u);
  // Numbering starts at 0 and has no gaps, so a message's number equals its place in the list.
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[i].first, i);
    EXPECT_EQ(m[i].second["step"], i);
  }
}

}  // namespace
}  // namespace tolvane::platform::shell

namespace tolvane::platform::shell {
namespace {

TEST(DeepLinkLaunch, TheStartsLinkWaitsForTheFirstHandler) {
  const std::vector<std::string> schemes{"clash", "clash-zelto"};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } cases[] = {
      {{"clash://install-config?url=http://h/s"}, "clash://install-config?url=http://h/s"},
      {{"CLASH-ZELTO://x?url=http://h/s", "more"}, "CLASH-ZELTO://x?url=http://h/s"},
      {{"--silent", "clash://x"}, std::nullopt},
      {{"clashy://x"}, std::nullopt},
      {{"clash"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_link(c.args, schemes), c.link);

  DeepLinkHandlers links;
  // No handler exists yet, so the link is held and handed over during the first on_open_urls call.
  open_launch_link(links, {"clash://first"}, schemes);
  std::vector<std::vector<std::string>> first, second;
  links.on_open_urls([&](const std::vector<std::string>& urls) { first.push_back(urls); });
  links.on_open_urls([&](const std::vector<std::string>& urls) { second.push_back(urls); });
  EXPECT_EQ(first, (std::vector<std::vector<std::string>>{{"clash://first"}}));
  EXPECT_TRUE(second.empty());  // delivered once, to the handler that was there first
  // Links opened together reach each handler as one list, so the first handler now has two
  // deliveries, not three.
  links.open({"clash://later", "clash://other"});
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second, (std::vector<std::vector<std::string>>{{"clash://later", "clash://other"}}));
}

}  // namespace
}  // namespace tolvane::platform::shell
