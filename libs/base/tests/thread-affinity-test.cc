// The owner-thread check: silent on the owner's thread, a panic naming the method on any other.
#include "libs/base/thread-affinity.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(LayoutThreadAffinity, OwnerPassesAndOthersPanic) {
  ThreadAffinity here;
  EXPECT_TRUE(here.on_owner());
  EXPECT_NO_THROW(here.check("Here::call"));
  auto elsewhere = std::async(std::launch::async, [&] {
                     EXPECT_FALSE(here.on_owner());
                     try {
                       here.check("Here::call");
                     } catch (const Panic& p) {
                       return std::string(p.what());
                     }
                     return std::string("no panic");
                   }).get();
#ifndef NDEBUG
  EXPECT_EQ(elsewhere, "Here::call called off its owner's thread");
#else
  EXPECT_EQ(elsewhere, "no panic");
#endif
  // Owned by another thread from the start: this one is the stranger.
  ThreadAffinity theirs(std::async(std::launch::async, [] { return std::this_thread::get_id(); }).get());
  EXPECT_FALSE(theirs.on_owner());
}

}  // namespace
}  // namespace tolvane
