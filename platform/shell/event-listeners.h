// The back end's own listeners of shell events, which every shell keeps the same way: an emit
// hands the payload to each handler of that name, outside the registry's lock, so a handler may
// listen or unlisten in turn.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::platform::shell {

class EventListeners {
 public:
  using Id = std::uint64_t;
  using Handler = std::function<void(const nlohmann::json&)>;

  Id listen(std::string event, Handler handler) {
    std::lock_guard lock(mu_);
    auto id = next_++;
    entries_.emplace(id, std::pair{std::move(event), std::move(handler)});
    return id;
  }
  void unlisten(Id id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  // The handlers of `event` as they are now, in the order they were added.
  [[nodiscard]] std::vector<Handler> handlers(std::string_view event) const {
    std::vector<Handler> out;
    std::lock_guard lock(mu_);
    for (auto& [_, entry] : entries_)
      if (entry.first == event) out.push_back(entry.second);
    return out;
  }
  void notify(std::string_view event, const nlohmann::json& payload) const {
    for (auto& h : handlers(event)) h(payload);
  }

 private:
  mutable std::mutex mu_;
  Id next_ = 1;
  std::map<Id, std::pair<std::string, Handler>> entries_;
};

}  // namespace tolvane::platform::shell
