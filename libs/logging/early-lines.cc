/*
 * Holds log records until a successor arrives, then forwards to it. An empty next_ means hold, a
 * set one means forward. Calls copy next_ under the lock and forward after releasing it; only
 * hand_over writes to the successor while locked.
 */
#include "libs/logging/early-lines.h"

namespace tolvane::logging {

bool EarlyLines::enabled(Level level, std::string_view target) const {
  std::shared_ptr<Backend> next;
  {
    std::lock_guard lock(mu_);
    if (!next_) {
      if (held_.size() < kMaxLines && bytes_ < kMaxBytes) return true;
      // Counted here: a full hold does not even format the line.
      ++dropped_;
      return false;
    }
    next = next_;
  }
  return next->enabled(level, target);
}

void EarlyLines::write(const Record& record) {
  std::shared_ptr<Backend> next;
  {
    std::lock_guard lock(mu_);
    if (!next_) {
      // Checked again because enabled does not know the message size, and other threads may have
      // filled the hold since.
      if (held_.size() >= kMaxLines || bytes_ + record.message.size() > kMaxBytes) {
        ++dropped_;
        return;
      }
      bytes_ += record.message.size();
      held_.push_back(Held{record.level, std::string(record.target), record.file ? record.file : "", record.line,
                           record.message});
      return;
    }
    next = next_;
  }
  next->write(record);
}

void EarlyLines::flush() {
  std::shared_ptr<Backend> next;
  {
    std::lock_guard lock(mu_);
    next = next_;
  }
  if (next) next->flush();
}

bool EarlyLines::hand_over(const std::shared_ptr<Backend>& next) {
  // Under the lock: a line raised meanwhile waits and then follows the held ones.
  std::lock_guard lock(mu_);
  if (next_ || !next) return false;
  for (const Held& h : held_) {
    if (!next->enabled(h.level, h.target)) continue;
    next->write(Record{h.level, h.target, h.file.empty() ? nullptr : h.file.c_str(), h.line, h.message});
  }
  // Written last, and only if next lets warnings for "app" pass.
  if (dropped_ > 0 && next->enabled(Level::Warn, "app"))
    next->write(Record{Level::Warn, "app", __FILE__, __LINE__,
                       tagged(LogType::Setup, "{} lines logged before the log was set up were not kept", dropped_)});
  held_.clear();
  held_.shrink_to_fit();
  next_ = next;
  return true;
}

}  // namespace tolvane::logging
