/*
 * A bounded list of lines behind a reader-writer lock: push and clear take it exclusively, while
 * snapshots share it and return a copy.
 */
#include "libs/logging/core-log-buffer.h"

#include <mutex>

namespace tolvane::logging {

void CoreLogBuffer::push(std::string line) {
  std::unique_lock lock(mu_);
  while (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void CoreLogBuffer::clear() {
  std::unique_lock lock(mu_);
  lines_.clear();
}

std::vector<std::string> CoreLogBuffer::snapshot() const {
  std::shared_lock lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace tolvane::logging
