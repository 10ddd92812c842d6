// The lines a program logs before its logging pipeline exists, held for the log.
//
// A start-up does work (the home, the settings, the single-instance check) before it knows where
// its log goes, and what goes wrong there is what the log is read for. `hold_early_lines` installs
// a holder in the facade's empty slot; the first backend installed through `try_install_backend`
// takes the held records over, in order and through its own level filter, and from then on the
// holder passes on whatever still reaches it. The hold is bounded (`kMaxLines` records,
// `kMaxBytes` of text): past it the holder takes nothing more, and the backend that takes over
// is told how many lines it lost. A held line carries the time the log writes it, not the time it
// was raised: the order stays, the stamp is late by the start-up's first moments.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/logging/log.h"

namespace tolvane::logging {

class EarlyLines final : public Backend {
 public:
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  // Every level while there is room (the backend that takes over filters); its successor's answer
  // once handed over.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
  void write(const Record& record) override;
  void flush() override;

  // Writes the held records into `next` (those its filter passes), then a warning with the number
  // of lines the hold could not keep, and passes every later record on to `next`. Once only: a
  // second hand-over does nothing and answers false.
  bool hand_over(const std::shared_ptr<Backend>& next);

 private:
  struct Held {
    Level level;
    std::string target;
    std::string file;
    int line;
    std::string message;
  };

  mutable std::mutex mu_;
  std::vector<Held> held_;
  std::size_t bytes_ = 0;
  mutable std::size_t dropped_ = 0;
  std::shared_ptr<Backend> next_;
};

// Installs an `EarlyLines` holder when no backend is installed; false (nothing changes) otherwise.
bool hold_early_lines();

}  // namespace tolvane::logging
