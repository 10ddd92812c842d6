#include <cxxabi.h>

#include <atomic>
#include <cstdlib>

#include "libs/base/panic.h"
#include "platform/shell/app.h"
#include "platform/shell/resource-table.h"
#include "platform/shell/runtime-slot.h"

namespace tolvane::platform::shell {

std::string StateRegistry::type_name(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && readable ? readable : type.name();
  std::free(readable);
  return out;
}

bool is_app_relative_page(std::string_view page) {
  if (page.empty() || page.front() == '/' || page.front() == '\\') return false;
  if (page.find("://") != std::string_view::npos || page.find(':') != std::string_view::npos) return false;
  if (page.find('\\') != std::string_view::npos) return false;
  // No step out of the asset root.
  std::size_t start = 0;
  while (start <= page.size()) {
    auto end = page.find_first_of("/?#", start);
    auto part = page.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos || page[end] != '/') break;
    start = end + 1;
  }
  return true;
}

void DeepLinkHandlers::on_open_urls(std::function<void(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

void DeepLinkHandlers::open(const std::vector<std::string>& urls) {
  std::vector<std::function<void(const std::vector<std::string>&)>> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = handlers_;
  }
  for (auto& h : handlers) h(urls);
}

ResourceTable::Rid ResourceTable::add(std::shared_ptr<void> resource) {
  std::lock_guard lock(mu_);
  auto rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

Status ResourceTable::close(Rid rid) {
  std::shared_ptr<void> released;  // dropped outside the lock: a destructor may call back in
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end()) return fail("resource id " + std::to_string(rid) + " is invalid");
    released = std::move(it->second);
    items_.erase(it);
  }
  return {};
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::shared_ptr<ResourceTable> resource_table(App& app) {
  auto& state = app.state_registry();
  (void)state.manage(std::make_shared<ResourceTable>());
  return state.state<ResourceTable>();
}

namespace {
std::atomic<bool> g_runtime_set{false};
}

void set_async_runtime(std::shared_ptr<runtime::Runtime> rt) {
  if (g_runtime_set.exchange(true)) panic("the async runtime of the shell is already set");
  runtime::install_shared(std::move(rt));
}

std::shared_ptr<runtime::Runtime> async_runtime() { return runtime::shared_ptr(); }

}  // namespace tolvane::platform::shell
