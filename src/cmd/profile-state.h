// What the profile commands keep for the whole program: the single-flight flag of the profile switch
// (which the tray's profile menu shares with the page) and the order in which saves of one profile
// file run.
//
// Saves of one file run one after another, keyed by the file's resolved path: each save reads the
// text it may have to put back, writes, has the text checked and puts it back on refusal, and two of
// them interleaved would put back each other's text over an accepted one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libs/draft/draft.h"
#include "libs/runtime/task-type.h"

namespace tolvane::cmd {

class ProfileFileSaves {
 public:
  // Waits until no other save of `key` runs; the save holds the guard until it has answered.
  [[nodiscard]] runtime::Task<draft::DraftEditGuard> lock(std::string key);

 private:
  std::mutex mu_;
  // Gates live only while a save holds or waits for them.
  std::map<std::string, std::weak_ptr<draft::EditGate>> gates_;
};

struct ProfileCommandState {
  std::atomic<bool> switch_in_progress{false};
  ProfileFileSaves saves;
};

}  // namespace tolvane::cmd
