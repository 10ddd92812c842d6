// A backend for tests: collects every record in memory while it is installed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "libs/logging/log.h"

namespace tolvane::logging {

class CaptureBackend final : public Backend {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string file;
    std::string message;
  };

  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(Line{r.level, std::string(r.target), r.file ? r.file : "", r.message});
  }
  [[nodiscard]] std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  [[nodiscard]] bool contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (auto& l : lines_)
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a capture backend for the scope of a test and puts the previous backend back after.
class ScopedCapture {
 public:
  ScopedCapture() : capture_(std::make_shared<CaptureBackend>()), previous_(install_backend(capture_)) {}
  ~ScopedCapture() { install_backend(previous_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureBackend& operator*() { return *capture_; }
  CaptureBackend* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<CaptureBackend> capture_;
  std::shared_ptr<Backend> previous_;
};

}  // namespace tolvane::logging
