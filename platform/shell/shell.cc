/*
 * Holds small pieces the shell shares: encoded answers, a check on page paths, deep-link delivery,
 * a table of resources by id, and the process-wide async runtime. A launch argument that matches a
 * scheme goes from launch_link through open_launch_link into DeepLinkHandlers, which parks it
 * until a first handler registers. DeepLinkHandlers and ResourceTable guard their state with a
 * mutex, but run handlers and drop closed resources after releasing it. The resource table lives
 * in the app's state registry, and the runtime may be set once per process.
 */
#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include "libs/base/ascii.h"
#include "libs/base/panic.h"
#include "libs/base/utf8.h"
#include "platform/shell/app.h"
#include "platform/shell/commands.h"
#include "platform/shell/ordered-answer.h"
#include "platform/shell/resource-table.h"
#include "platform/shell/runtime-slot.h"

namespace tolvane::platform::shell {

Answer text_answer(std::string_view json_text) {
  if (valid_utf8(json_text)) return encoded_answer(json_text);
  return encoded_answer(utf8_lossy(json_text));
}

// The ordered type keeps keys in insertion order, -1 gives compact output, and `replace` turns
// invalid UTF-8 into U+FFFD where the default would throw.
Answer ordered_answer(const nlohmann::ordered_json& value) {
  return encoded_answer(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string framed_answer_text(std::string_view head, const Answer& answer, std::string_view tail) {
  std::string out(head);
  append_answer_text(out, answer, tail);
  return out;
}

std::string StateRegistry::type_name(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is copied and then freed; on failure the
  // mangled name is used.
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && readable ? readable : type.name();
  std::free(readable);
  return out;
}

bool is_app_relative_page(std::string_view page) {
  if (page.empty() || page.front() == '/' || page.front() == '\\') return false;
  // Any colon is refused, which covers both "x:y" schemes and drive letters, but also a plain
  // query such as "a?t=1:2".
  if (page.find("://") != std::string_view::npos || page.find(':') != std::string_view::npos) return false;
  if (page.find('\\') != std::string_view::npos) return false;
  // No step out of the asset root.
  std::size_t start = 0;
  // Checks segment by segment up to the first '?' or '#': "a/../b" is refused at its second
  // segment, while "a?x=/../" passes because the scan stops at '?'.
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
  std::vector<std::vector<std::string>> waiting;
  {
    std::lock_guard lock(mu_);
    handlers_.push_back(handler);
    // Only the first handler receives the parked links; later ones see just the links opened after
    // they register.
    if (handlers_.size() == 1) waiting = std::exchange(waiting_, {});
  }
  for (const auto& urls : waiting) handler(urls);
}

void DeepLinkHandlers::open(const std::vector<std::string>& urls) {
  std::vector<std::function<void(const std::vector<std::string>&)>> handlers;
  {
    std::lock_guard lock(mu_);
    if (handlers_.empty()) {
      waiting_.push_back(urls);
      return;
    }
    // Handlers run from a copy, so one that registers another handler neither deadlocks nor
    // invalidates the loop.
    handlers = handlers_;
  }
  for (auto& h : handlers) h(urls);
}

std::optional<std::string> launch_link(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args.front();
  for (const auto& scheme : schemes) {
    // The size test keeps the index in range: for scheme "abc", "ABC:x" goes on to the
    // case-insensitive comparison and a bare "abc" is skipped.
    if (first.size() <= scheme.size() || first[scheme.size()] != ':') continue;
    if (ascii_iequals(std::string_view(first).substr(0, scheme.size()), scheme)) return first;
  }
  return std::nullopt;
}

void open_launch_link(DeepLinkHandlers& links, const std::vector<std::string>& args,
                      const std::vector<std::string>& schemes) {
  if (auto link = launch_link(args, schemes)) links.open({*link});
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

// manage() changes nothing when a table is already registered, so repeated calls return the same
// one.
std::shared_ptr<ResourceTable> resource_table(App& app) {
  auto& state = app.state_registry();
  (void)state.manage(std::make_shared<ResourceTable>());
  return state.state<ResourceTable>();
}

namespace {
std::atomic<bool> g_runtime_set{false};
}

void set_async_runtime(std::shared_ptr<runtime::Runtime> rt) {
  // The exchange tests and sets in one step, so of two racing callers one panics.
  if (g_runtime_set.exchange(true)) panic("the async runtime of the shell is already set");
  runtime::install_shared(std::move(rt));
}

std::shared_ptr<runtime::Runtime> async_runtime() { return runtime::shared_ptr(); }

}  // namespace tolvane::platform::shell
