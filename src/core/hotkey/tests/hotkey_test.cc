// The hotkey registry over the recording shortcut service, the press handler and the actions.
#include <gtest/gtest.h>

#include "libs/logging/capture.h"
#include "libs/test-support/clock-waits.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/hotkey/hotkey.h"

namespace tolvane::core::hotkey {
namespace {

using platform::shell::GlobalShortcuts;
using test_support::eventually;
using State = GlobalShortcuts::State;

// Stands in for the outside world of the actions. The counters are atomic because dispatched
// actions run as tasks while the test thread polls them. What isn't overridden, such as
// `toggle_tun_mode`, keeps the base class's answer.
class Actions : public HotkeyServices {
 public:
  std::atomic<int> modes{0}, quits{0}, exits{0}, proxy_toggles{0};
  std::atomic<bool> lightweight{false};
  // Left empty, it is the answer of a toggle that failed.
  std::optional<bool> proxy_answer;
  runtime::Task<void> change_clash_mode(std::string) override { ++modes; co_return; }
  runtime::Task<std::optional<bool>> toggle_system_proxy() override {
    ++proxy_toggles;
    co_return proxy_answer;
  }
  bool lightweight_active() override { return lightweight; }
  // Answers true but leaves `lightweight` set, so a test that wants the mode over has to clear the
  // flag itself.
  runtime::Task<bool> exit_lightweight_mode() override { ++exits; co_return true; }
  runtime::Task<Result<core::manager::ConfigUpdateOutcome>> reactivate_profiles() override {
    co_return core::manager::ConfigUpdateOutcome::busy();
  }
  runtime::Task<void> quit() override { ++quits; co_return; }
};

class HotkeyTest : public config::testing::StoreTest {
 protected:
  // The store has to be renewed after the write, so that the next read of the settings sees the
  // new text.
  void hotkeys(const std::string& yaml) {
    put(home_ / "zelto.yaml", yaml);
    renew_store();
  }
  std::vector<std::string> registered() { return app_->shortcuts->registered(); }
  // Titles pile up over a whole test, so the sizes compared below are running totals.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& n : app_->notifications->shown()) out.push_back(n.title);
    return out;
  }
  logging::ScopedCapture logs_;
  std::shared_ptr<Actions> actions_ = std::make_shared<Actions>();
  std::shared_ptr<Hotkey> hotkey_ = std::make_shared<Hotkey>(actions_);
};

TEST(HotkeyParsing, FunctionsMapsAndDiffs) {
  EXPECT_EQ(function_name(*parse_function(" quit ")), "quit");
  // Names are matched with their case, and the error quotes the text as it was given.
  EXPECT_EQ(parse_function("Quit").error().message(), "invalid hotkey function: Quit");
  EXPECT_EQ(parse_function("").error().message(), "invalid hotkey function: ");
  // "bare" has no comma and drops out. The third part of "clash_mode_rule,F1,extra" does not
  // become part of the key: it lands on F1, where the later "toggle_tun_mode,F1" replaces it. Four
  // entries thus leave two keys.
  auto map = hotkey_map_from_list({" quit , Ctrl+Q ", "bare", "clash_mode_rule,F1,extra", "toggle_tun_mode,F1"});
  EXPECT_EQ(map, (HotkeyMap{{"Ctrl+Q", "quit"}, {"F1", "toggle_tun_mode"}}));
  // A is gone, B changes its function and C is new. A changed key stands in both lists, since its
  // old registration has to go before the new one can be made.
  auto d = diff_hotkey_maps({{"A", "quit"}, {"B", "toggle_tun_mode"}}, {{"B", "quit"}, {"C", "quit"}});
  EXPECT_EQ(d.to_unregister, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(d.to_register, (std::vector<std::pair<std::string, std::string>>{{"B", "quit"}, {"C", "quit"}}));
}

TEST_F(HotkeyTest, InitRegistersWhatReadsAndLogsTheRest) {
  ASSERT_TRUE(run(hotkey_->init(false)));
  EXPECT_TRUE(logs_->contains("[Hotkey] No hotkeys configured"));
  EXPECT_TRUE(hotkey_->current().empty());
  // Five entries, of which one can be registered: the first has no comma, F1 has a space before
  // it, "Quit" is no function name and "Ctrl+Nonsense" is no key.
  hotkeys("hotkeys:\n  - open_or_close_dashboard\n  - ' quit , Ctrl+Q'\n  - quit, F1\n  - Quit,F2\n  - toggle_tun_mode,Ctrl+Nonsense\n");
  ASSERT_TRUE(run(hotkey_->init(false)));
  EXPECT_TRUE(logs_->contains("[Hotkey] Invalid hotkey configuration: `None`:`open_or_close_dashboard`"));
  // The two spaces before F1 are the entry's own: init passes the key on untrimmed, and " F1" is
  // refused although " Ctrl+Q" is accepted.
  EXPECT_TRUE(logs_->contains("[Hotkey] Failed to register hotkey  F1 -> quit"));
  EXPECT_TRUE(logs_->contains("[Hotkey] Failed to register hotkey F2 -> Quit: invalid hotkey function: Quit"));
  // The lookup goes by the shortcut and not by its spelling, so case and the spaces around the
  // plus don't matter.
  EXPECT_TRUE(app_->shortcuts->is_registered("ctrl + q"));
  EXPECT_EQ(registered().size(), 1u);
  // The list is kept whole, failed entries included, and later updates are compared with it.
  EXPECT_EQ(hotkey_->current().size(), 5u);
  // An update that keeps "quit, F1" does not retry it; one that adds it anew registers F1 (the map
  // trims it).
  ASSERT_TRUE(run(hotkey_->update({" quit , Ctrl+Q", "quit, F1"})));
  EXPECT_FALSE(app_->shortcuts->is_registered("F1"));
  // Takes F1 out of the list, so that the next update sees it as added. F1 was not registered at
  // this point, and removing it still succeeds.
  ASSERT_TRUE(run(hotkey_->update({" quit , Ctrl+Q"})));
  ASSERT_TRUE(run(hotkey_->update({" quit , Ctrl+Q", "quit, F1"})));
  EXPECT_TRUE(app_->shortcuts->is_registered("F1"));
  ASSERT_TRUE(run(hotkey_->init(true)));
  EXPECT_TRUE(logs_->contains("[Hotkey] skip register all hotkeys"));
}

TEST_F(HotkeyTest, AFailedUpdateUndoesItsStepsAndKeepsTheOldList) {
  ASSERT_TRUE(run(hotkey_->update({"quit,Ctrl+Q", "toggle_tun_mode,F5"})));
  // Makes the registration of F9 fail, which is what breaks the update below.
  app_->shortcuts->refuse("F9");
  // Removes F5, moves Ctrl+Q, adds F7 and the refused F9.
  auto failed = run(hotkey_->update({"clash_mode_rule,Ctrl+Q", "clash_mode_direct,F7", "clash_mode_global,F9"}));
  ASSERT_FALSE(failed);
  // The answer is the error of the step that failed, not something from the undoing.
  EXPECT_NE(failed.error().message().find("F9"), std::string::npos);
  EXPECT_EQ(hotkey_->current(), (std::vector<std::string>{"quit,Ctrl+Q", "toggle_tun_mode,F5"}));
  EXPECT_TRUE(app_->shortcuts->is_registered("F5"));
  EXPECT_TRUE(app_->shortcuts->is_registered("Ctrl+Q"));
  // F7 was new in the failed update, so it must not outlive it.
  EXPECT_FALSE(app_->shortcuts->is_registered("F7"));
  // Ctrl+Q acts with its old function again: the quit rule wants the focused window.
  main_window_->set_focused(true);
  main_window_->set_visible(true);
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+Q", State::Pressed));
  EXPECT_TRUE(eventually([&] { return actions_->quits == 1; }));
  // The next update diffs against the old list.
  app_->shortcuts->refuse("F5");
  // F5 is still registered but would now be refused if asked for again. The update can succeed
  // only because F5 is unchanged between the lists and is left alone, with F6 the single step.
  ASSERT_TRUE(run(hotkey_->update({"quit,Ctrl+Q", "toggle_tun_mode,F5", "clash_mode_rule,F6"})));
  EXPECT_TRUE(app_->shortcuts->is_registered("F6"));
}

TEST_F(HotkeyTest, AKeyThatCannotBePutBackIsLeftOutOfTheCurrentList) {
  ASSERT_TRUE(run(hotkey_->update({"toggle_tun_mode,F5", "quit,F6"})));
  app_->shortcuts->refuse("F5");  // from now on nobody gets F5 back
  app_->shortcuts->refuse("F9");
  // F5 is removed, F9 is refused, and putting F5 back is refused as well.
  ASSERT_FALSE(run(hotkey_->update({"quit,F6", "clash_mode_rule,F9"})));
  EXPECT_TRUE(logs_->contains("[Hotkey] Failed to restore hotkey F5 -> toggle_tun_mode"));
  // F6 stood in both lists and was not touched. With F5 left out, a later list that names it
  // counts it as added and tries it again.
  EXPECT_EQ(hotkey_->current(), (std::vector<std::string>{"quit,F6"}));
}

TEST_F(HotkeyTest, AHeldKeyActsOnceAndTheGateWantsTheFocusedWindowWhenGlobalKeysAreOff) {
  ASSERT_TRUE(run(hotkey_->update({"clash_mode_rule,Ctrl+R", "quit,Ctrl+Q"})));
  // A true answer from `trigger` says that the shortcut is registered; whether its action ran is
  // seen in the counters.
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+R", State::Pressed));
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+R", State::Pressed));  // the key repeats
  EXPECT_TRUE(eventually([&] { return actions_->modes == 1; }));
  EXPECT_TRUE(logs_->contains("[Hotkey] Ignoring repeated hotkey press: Control+KeyR"));
  // The release ends the hold, so the press after it counts as a new one.
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+R", State::Released));
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+R", State::Pressed));
  EXPECT_TRUE(eventually([&] { return actions_->modes == 2; }));
  EXPECT_TRUE(eventually([&] { return titles().size() == 2; }));
  // The quit on Q: nothing while the window has no focus.
  main_window_->set_focused(false);
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+Q", State::Pressed));
  // Lets started tasks finish first; without it, a zero count could just mean that the quit had
  // not run yet.
  app_->drain();
  EXPECT_EQ(actions_->quits, 0);

  hotkeys("enable_global_hotkey: false\n");
  // Ctrl+R is still held from its last press. Without this release the next press would be dropped
  // as a repeat and never reach the gate.
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+R", State::Released));
  // Read before the press, so that a higher count can only come from the gate's question about it.
  const int asked = main_window_->focus_questions();
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+R", State::Pressed));
  // The gate's refusal leaves no trace: its last question, the focus, marks its decision, which
  // must be made before the window is put in front below.
  EXPECT_TRUE(eventually([&] { return main_window_->focus_questions() > asked; }));
  app_->drain();
  EXPECT_EQ(actions_->modes, 2);
  main_window_->set_visible(true);
  main_window_->set_focused(true);
  // Released once more, for the same reason: the refused press was a press too.
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+R", State::Released));
  ASSERT_TRUE(app_->shortcuts->trigger("Ctrl+R", State::Pressed));
  EXPECT_TRUE(eventually([&] { return actions_->modes == 3; }));
}

TEST_F(HotkeyTest, ActionsNotifyAsTheirOutcomeSays) {
  main_window_->set_visible(true);
  main_window_->set_focused(true);
  // The dashboard toggle hides a visible window; in lightweight mode it only leaves the mode.
  hotkey_->dispatch_function(HotkeyFunction::open_or_close_dashboard);
  // The wait also keeps the two toggles apart: were the flag below set earlier, the first action
  // could still read it and take the lightweight path.
  EXPECT_TRUE(eventually([&] { return logs_->contains("[Window] Window toggle result: Hidden"); }));
  actions_->lightweight = true;
  hotkey_->dispatch_function(HotkeyFunction::open_or_close_dashboard);
  EXPECT_TRUE(eventually([&] { return actions_->exits == 1; }));
  EXPECT_TRUE(eventually([&] { return titles().size() == 2; }));
  // A failed system-proxy toggle shows nothing; reactivation while busy is a notice and a warning.
  hotkey_->dispatch_function(HotkeyFunction::toggle_system_proxy);
  // Nothing is shown for this toggle, so its counter is the only sign that it ran.
  EXPECT_TRUE(eventually([&] { return actions_->proxy_toggles == 1; }));
  hotkey_->dispatch_function(HotkeyFunction::reactivate_profiles);
  EXPECT_TRUE(eventually([&] {
    return logs_->contains("[Hotkey] Hotkey profile reactivation failed validation: Configuration validation is already running");
  }));
  hotkey_->dispatch_function(HotkeyFunction::quit);
  EXPECT_TRUE(eventually([&] { return actions_->quits == 1; }));
  // Drained before counting, so that a notification that comes late, such as one for the failed
  // proxy toggle, would still be caught.
  app_->drain();
  EXPECT_EQ(titles().size(), 3u);  // dashboard twice, then the quit
}

}  // namespace
}  // namespace tolvane::core::hotkey
