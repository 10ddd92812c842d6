// Objects a page holds by number: the shell hands out a resource id (an update the updater found,
// for example) and the page gives it back with "close" when it is done, which releases the object.
// The table is typed state of the application, shared by every plugin that hands out ids.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "libs/base/error.h"

namespace tolvane::platform::shell {

class App;

class ResourceTable {
 public:
  using Rid = std::uint32_t;

  // Keeps `resource` under a new id; ids are never reused within a run.
  Rid add(std::shared_ptr<void> resource);

  template <class T>
  [[nodiscard]] std::shared_ptr<T> get(Rid rid) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Releases the object; fails with "resource id <rid> is invalid" for an id not held.
  Status close(Rid rid);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mu_;
  Rid next_ = 1;
  std::map<Rid, std::shared_ptr<void>> items_;
};

// The application's table, registered on first use.
[[nodiscard]] std::shared_ptr<ResourceTable> resource_table(App& app);

}  // namespace tolvane::platform::shell
