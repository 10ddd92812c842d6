// The registry of a client's open controller streams: its `ConnectionManager` holds each stream's
// writing half and the stop signal of its receive task, both by stream id. It belongs to the client
// and is shared with the receive tasks, so a signal lives as long as any task that may fire or drop
// it, and one client's streams are never told apart from another's by an address.
//
// Both maps are sharded, each shard behind its own reader-writer lock, so opening streams, receive
// tasks, disconnects and the clean-up touch them at once without a global lock; an id list is
// therefore not a snapshot across shards. A stop signal is one-shot: firing it or dropping its sender
// both wake the receive task, which ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core_controller {

// A map split into shards by key hash; every operation locks one shard.
template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  // Stores `value` under `key`; returns the value it replaced, if any.
  std::optional<V> insert(const K& key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  std::optional<V> take(const K& key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.map.erase(it);
    return v;
  }
  [[nodiscard]] std::optional<V> get(const K& key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] bool contains(const K& key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.map.contains(key);
  }
  // Keys shard by shard.
  [[nodiscard]] std::vector<K> keys() const {
    std::vector<K> out;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (auto& [k, v] : s.map) out.push_back(k);
    }
    return out;
  }
  // Empties the map shard by shard; the values are dropped outside the locks.
  void clear() {
    for (auto& s : shards_) {
      std::unordered_map<K, V, Hash> gone;
      {
        std::unique_lock lock(s.mu);
        gone.swap(s.map);
      }
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// A random version-4 UUID in hyphenated lower-case form (36 characters).
[[nodiscard]] std::string new_stream_id();

// What a stream's receive task does with each message.
enum class ForwardKind : std::uint8_t {
  Plain,             // forwarded as it is
  ConnectionsCount,  // reduced to {"count":N}
};

class WsSink;  // the writing half of one stream (ws-stream.cc)

// One-shot stop signal without a value.
class StopSignalState;
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopSignalState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  // Dropping an unfired sender wakes the receiver as closed.
  ~StopSender();
  void signal() &&;

 private:
  std::shared_ptr<StopSignalState> state_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopSignalState> state) : state_(std::move(state)) {}
  // Signalled, or its sender dropped.
  [[nodiscard]] bool woken() const;
  // Calls `wake` once when the signal fires or its sender goes (at once when that has happened).
  void on_wake(std::function<void()> wake) const;

 private:
  std::shared_ptr<StopSignalState> state_;
};

[[nodiscard]] std::pair<StopSender, StopReceiver> make_stop_signal();

// The client's open streams (id → writing half) and their receive tasks' stop signals (`ws_stop_signals`).
class ConnectionManager : public ShardedMap<std::string, std::shared_ptr<WsSink>> {
 public:
  void register_ws_stop(const std::string& id, StopSender sender);  // an earlier sender is dropped
  void signal_ws_stop(const std::string& id);                        // a missing id does nothing
  void discard_ws_stop(const std::string& id);
  [[nodiscard]] bool ws_stop_registered(const std::string& id) const;

 private:
  ShardedMap<std::string, StopSender> ws_stop_signals_;
};

// Empties `manager` and signals exactly the streams it listed; streams registered meanwhile stay.
Status clear_ws_connections(ConnectionManager& manager);

// Every second, with trace output on, logs "mihomo ws ids: [..]"; never returns.
runtime::Task<void> ws_id_log_task(std::shared_ptr<ConnectionManager> manager);

// "[a, b]".
[[nodiscard]] std::string id_list(const std::vector<std::string>& ids);

}  // namespace tolvane::core_controller
