#include "libs/logging/core-log-buffer.h"

#include <deque>
#include <mutex>
#include <shared_mutex>

namespace tolvane::logging {
namespace {
struct State {
  std::shared_mutex mu;
  std::deque<std::string> lines;
};
State& state() {
  static auto* s = new State;
  return *s;
}
}  // namespace

void CoreLogBuffer::push(std::string line) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  while (s.lines.size() >= kCapacity) s.lines.pop_front();
  s.lines.push_back(std::move(line));
}

void CoreLogBuffer::clear() {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.lines.clear();
}

std::vector<std::string> CoreLogBuffer::snapshot() {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return {s.lines.begin(), s.lines.end()};
}

}  // namespace tolvane::logging
