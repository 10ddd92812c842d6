// The thread an object belongs to, and a check that a method meant for it runs there.
//
// GTK's objects, and the shells' windows and pages built on them, belong to the thread that made
// them: a call from anywhere else races with that thread without a sign until memory is corrupt. A
// method that must run on the owner's thread starts with `check("what")`; in builds without NDEBUG
// (every build of this tree unless asked for) a call from another thread is a panic that names the
// method and its caller's place, so a wrong caller fails at once in its tests. With NDEBUG the check
// costs nothing.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "libs/base/panic.h"

namespace tolvane {

class ThreadAffinity {
 public:
  // Owned by the calling thread.
  ThreadAffinity() = default;
  explicit ThreadAffinity(std::thread::id owner) : owner_(owner) {}

  [[nodiscard]] std::thread::id owner() const { return owner_; }
  [[nodiscard]] bool on_owner() const { return std::this_thread::get_id() == owner_; }

  // Panics when called off the owner's thread (builds without NDEBUG only).
  void check([[maybe_unused]] std::string_view what,
             [[maybe_unused]] std::source_location where = std::source_location::current()) const {
#ifndef NDEBUG
    if (!on_owner()) panic(std::string(what) + " called off its owner's thread", where);
#endif
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace tolvane
