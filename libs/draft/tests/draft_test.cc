// The staged layer on one thread: snapshots, drafts, commits, reservations and their roll-back.
#include <gtest/gtest.h>

#include "libs/draft/draft.h"
#include "libs/draft/tests/test-records.h"

namespace tolvane::draft::testing {
namespace {

TEST(Draft, DraftIsSeenByLatestOnlyUntilApplied) {
  auto d = Draft<Settings>::create(Settings{1, {}});
  // Taken before the edit and held to the end, so the last check can show that apply() puts
  // another value in place and does not write through a pointer already handed out.
  auto before = d->committed();

  d->edit_draft([](Settings& s) { s.value = 2; });
  EXPECT_EQ(d->latest()->value, 2);
  EXPECT_EQ(d->committed()->value, 1);

  d->apply();
  EXPECT_EQ(d->committed()->value, 2);
  EXPECT_FALSE(d->has_draft());
  // A snapshot taken before the edit is a value of its own and never changes.
  EXPECT_EQ(before->value, 1);
}

TEST(Draft, ApplyWithoutDraftChangesNothing) {
  auto d = Draft<Settings>::create(Settings{7, {}});
  auto snap = d->committed();
  d->apply();
  // Comparing addresses, not values, shows that the very same object stays committed and not an
  // equal copy of it.
  EXPECT_EQ(d->committed().get(), snap.get());
  EXPECT_EQ(snap->value, 7);
}

TEST(Draft, SuccessiveEditsBuildOnTheDraft) {
  auto d = Draft<Settings>::create(Settings{});
  // Both edits only append, so the log tells where each one started: had the second begun from the
  // committed value, it would hold just "b".
  d->edit_draft([](Settings& s) { s.log.push_back("a"); });
  d->edit_draft([](Settings& s) { s.log.push_back("b"); });
  d->apply();
  EXPECT_EQ(d->committed()->log, (std::vector<std::string>{"a", "b"}));
}

TEST(Draft, EditCopiesOnlyWhileTheValueIsShared) {
  auto d = Draft<Settings>::create(Settings{});
  d->edit_draft([](Settings& s) { s.value = 1; });
  // The raw pointer keeps no hold on the draft. Storing the pointer from latest() itself would
  // make this test a reader, and the next edit would copy.
  const Settings* first = d->latest().get();
  // Nobody else holds the draft: the second edit works in place.
  d->edit_draft([](Settings& s) { s.value = 2; });
  EXPECT_EQ(d->latest().get(), first);

  // A reader holds the draft: the edit copies, and the reader keeps what it saw.
  auto reader = d->latest();
  d->edit_draft([](Settings& s) { s.value = 3; });
  // The comparison is sound because reader keeps the old object alive, so its address cannot be
  // reused for the copy.
  EXPECT_NE(d->latest().get(), reader.get());
  EXPECT_EQ(reader->value, 2);
  EXPECT_EQ(d->latest()->value, 3);
}

TEST(Draft, EditAnswersTheMutationsResult) {
  auto d = Draft<Settings>::create(Settings{5, {}});
  // std::exchange stores 6 and returns the old 5, so this tells the callable's own result apart
  // from the new value.
  int old = d->edit_draft([](Settings& s) { return std::exchange(s.value, 6); });
  EXPECT_EQ(old, 5);
  EXPECT_EQ(d->latest()->value, 6);
}

TEST(Draft, DiscardDropsTheDraftAndKeepsTheCommittedValue) {
  auto d = Draft<Settings>::create(Settings{1, {}});
  d->edit_draft([](Settings& s) { s.value = 9; });
  d->discard();
  EXPECT_FALSE(d->has_draft());
  EXPECT_EQ(d->latest()->value, 1);
}

// Three drafts and a layer handle for each. Members are initialised in the order they are
// declared, so the drafts must stay above the handles made from them.
struct Layers {
  std::shared_ptr<Draft<Base>> base = Draft<Base>::create(Base{});
  std::shared_ptr<Draft<Settings>> settings = Draft<Settings>::create(Settings{});
  std::shared_ptr<Draft<Runtime>> runtime = Draft<Runtime>::create(Runtime{});
  DraftLayerOf<Base> b = base->layer();
  DraftLayerOf<Settings> s = settings->layer();
  DraftLayerOf<Runtime> r = runtime->layer();

  // The order base, settings, runtime matches the indices 0, 1, 2 in the case table below.
  std::vector<bool> flags() const {
    return {base->reservation_held(), settings->reservation_held(), runtime->reservation_held()};
  }
};

TEST(DraftBusy, MessageNamesTheLayer) {
  DraftBusy busy{"app_lib::config::runtime::IRuntime"};
  EXPECT_EQ(busy.message(),
            "configuration layer app_lib::config::runtime::IRuntime is being changed elsewhere");
  auto err = busy.to_error();
  EXPECT_TRUE(err.is(ErrorKind::DraftBusy));
  EXPECT_EQ(err.message(), busy.message());
}

// Each case reserves `held`, then asks for `request` and expects a refusal that names the first
// busy layer in request order. With {1} held and {0, 1, 2} requested, base is free but settings is
// not, so the flags must read false, true, false both before and after: base may not stay reserved
// by the failed call.
TEST(Reservation, SecondReservationIsBusyAndLeavesFlagsAsTheyWere) {
  struct Case {
    std::string what;
    std::vector<int> held;     // reserved elsewhere: 0 base, 1 settings, 2 runtime
    std::vector<int> request;  // the second change's list, in store order
    std::string busy;
  };
  const std::vector<Case> cases = {
      {"runtime held", {2}, {1, 2}, "app_lib::config::runtime::IRuntime"},
      {"settings held", {1}, {0, 1, 2}, "app_lib::config::zelto::IZelto"},
      {"first layer held", {0}, {0, 2}, "app_lib::config::clash::IClashTemp"},
      {"alone", {2}, {2}, "app_lib::config::runtime::IRuntime"},
      {"two held, first busy wins", {1, 2}, {0, 1, 2}, "app_lib::config::zelto::IZelto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layers l;
    std::vector<DraftLayer*> all{&l.b, &l.s, &l.r};
    std::vector<DraftLayer*> held;
    for (int i : c.held) held.push_back(all[i]);
    // `first` has to live until the end of the pass. If it were dropped here, its layers would be
    // free and the second call would succeed.
    auto first = reserve_layers(held);
    ASSERT_TRUE(first.has_value());
    const auto before = l.flags();

    std::vector<DraftLayer*> request;
    for (int i : c.request) request.push_back(all[i]);
    auto second = reserve_layers(request);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().layer, c.busy);
    EXPECT_EQ(second.error().message(), "configuration layer " + c.busy + " is being changed elsewhere");
    EXPECT_EQ(l.flags(), before);
  }
}

// Both layers carry a draft when the block ends. Without a commit, the end of the reservation must
// clear the drafts as well as the flags, so latest() falls back to the initial 0.
TEST(Reservation, DroppedReservationRollsBackEveryLayer) {
  Layers l;
  {
    auto res = reserve_layers({&l.s, &l.r});
    ASSERT_TRUE(res.has_value());
    l.settings->edit_draft([](Settings& s) { s.value = 1; });
    l.runtime->edit_draft([](Runtime& r) { r.value = 1; });
    // An abandoned change: the reservation simply ends.
  }
  EXPECT_FALSE(l.settings->has_draft());
  EXPECT_FALSE(l.runtime->has_draft());
  EXPECT_EQ(l.settings->latest()->value, 0);
  EXPECT_EQ(l.flags(), (std::vector<bool>{false, false, false}));
}

TEST(Reservation, CommitPublishesEveryDraftAndClearsTheFlags) {
  Layers l;
  {
    auto res = reserve_layers({&l.b, &l.s, &l.r});
    ASSERT_TRUE(res.has_value());
    l.base->edit_draft([](Base& b) { b.value = 3; });
    l.runtime->edit_draft([](Runtime& r) { r.value = 4; });
    // Publishing and clearing the flags are finished when this call returns; the checks that
    // follow run inside the block, before `res` is destroyed, to prove it.
    commit_reservation(std::move(*res));
    EXPECT_EQ(l.base->committed()->value, 3);
    EXPECT_EQ(l.runtime->committed()->value, 4);
    EXPECT_EQ(l.settings->committed()->value, 0);  // no draft: unchanged
    EXPECT_EQ(l.flags(), (std::vector<bool>{false, false, false}));
    // The consumed reservation rolls nothing back when it goes.
  }
  EXPECT_EQ(l.base->committed()->value, 3);

  // Free again for the next change.
  EXPECT_TRUE(reserve_layers({&l.b, &l.s, &l.r}).has_value());
}

TEST(Reservation, ExplicitDropIsTheSameRollBack) {
  Layers l;
  auto res = reserve_layers({&l.s});
  ASSERT_TRUE(res.has_value());
  l.settings->edit_draft([](Settings& s) { s.value = 8; });
  // The move ends the reservation during the call, so the roll-back shows while `res` is still in
  // scope and no inner block is needed.
  drop_reservation_guard(std::move(*res));
  EXPECT_FALSE(l.settings->has_draft());
  EXPECT_FALSE(l.settings->reservation_held());
}

TEST(Reservation, DraftEditsIgnoreTheFlags) {
  Layers l;
  auto res = reserve_layers({&l.s});
  ASSERT_TRUE(res.has_value());
  // Plain edits and commits by others are not kept out by a reservation.
  l.settings->edit_draft([](Settings& s) { s.value = 2; });
  // `res` is still held here, yet the value 2 is committed. A reservation keeps out other
  // reservations, so code that needs exclusion has to go through reserve_layers itself.
  l.settings->apply();
  EXPECT_EQ(l.settings->committed()->value, 2);
}

}  // namespace
}  // namespace tolvane::draft::testing
