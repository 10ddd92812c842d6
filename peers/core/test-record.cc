/*
 * Keeps a log of opened streams beside a map of callbacks that can cut them, joined by the number
 * opened() hands out. Closing a stream drops its callback but keeps its log entry, so json() still
 * lists it with "open" false.
 */
#include "peers/core/test-record.h"

namespace tolvane::peers::core {

std::uint64_t TestRecord::opened(std::string kind, std::string level, std::function<void(bool)> cut) {
  std::uint64_t id = next_++;
  streams_.push_back(Stream{id, std::move(kind), std::move(level), true});
  cuts_[id] = std::move(cut);
  return id;
}

void TestRecord::closed(std::uint64_t id) {
  cuts_.erase(id);
  for (auto& s : streams_)
    if (s.id == id) s.open = false;
}

std::size_t TestRecord::break_all(bool garbled) {
  // A cut stream reports itself closed later, from its own coroutine; take the list first.
  auto cuts = std::move(cuts_);
  // A moved-from map has unspecified contents; clearing it guarantees that a second break_all cuts
  // no stream twice.
  cuts_.clear();
  for (auto& [id, cut] : cuts) {
    cut(garbled);
    for (auto& s : streams_)
      if (s.id == id) s.open = false;
  }
  return cuts.size();
}

Json TestRecord::json() const {
  auto streams = Json::array();
  auto levels = Json::array();
  for (const auto& s : streams_) {
    streams.push_back({{"id", s.id}, {"kind", s.kind}, {"level", s.level}, {"open", s.open}});
    if (s.kind == "logs") levels.push_back(s.level);
  }
  return {{"streams", streams}, {"levels", levels}};
}

}  // namespace tolvane::peers::core
