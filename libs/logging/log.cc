#include "libs/logging/log.h"

#include <atomic>

#include "libs/logging/early-lines.h"

namespace tolvane::logging {
namespace {
// Never destroyed: the runtime's threads and the tasks it drops at exit may still log after the
// static destructors have run, and a destroyed slot would hand them a freed backend.
std::atomic<std::shared_ptr<Backend>>& slot() {
  static auto* backend = new std::atomic<std::shared_ptr<Backend>>();
  return *backend;
}
}  // namespace

std::shared_ptr<Backend> install_backend(std::shared_ptr<Backend> backend) {
  return slot().exchange(std::move(backend));
}

std::shared_ptr<Backend> current_backend() { return slot().load(); }

bool try_install_backend(std::shared_ptr<Backend> backend) {
  std::shared_ptr<Backend> current = slot().load();
  for (;;) {
    if (!current) {
      if (slot().compare_exchange_strong(current, backend)) return true;
      continue;  // `current` now holds what was installed meanwhile
    }
    auto early = std::dynamic_pointer_cast<EarlyLines>(current);
    if (!early || !early->hand_over(backend)) return false;
    // The held lines are in `backend` already; whatever still reaches the holder is passed on.
    return slot().compare_exchange_strong(current, std::move(backend));
  }
}

bool hold_early_lines() {
  std::shared_ptr<Backend> expected;
  return slot().compare_exchange_strong(expected, std::make_shared<EarlyLines>());
}

bool enabled(Level level, std::string_view target) {
  auto b = slot().load();
  return b && b->enabled(level, target);
}

void submit(Level level, std::string_view target, const char* file, int line, std::string message) {
  if (auto b = slot().load()) b->write(Record{level, target, file, line, std::move(message)});
}

void flush() {
  if (auto b = slot().load()) b->flush();
}

std::string module_path_of(std::string_view file) {
  std::string_view rest = file;
  std::string out;
  if (rest.starts_with("src/")) {
    out = "app_lib::";
    rest.remove_prefix(4);
  }
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos && rest.find('/', dot) == std::string_view::npos)
    rest = rest.substr(0, dot);
  for (char c : rest) {
    if (c == '/') {
      out += "::";
    } else {
      out += (c == '-' || c == '.') ? '_' : c;
    }
  }
  if (out.ends_with("::")) out.resize(out.size() - 2);
  if (out.starts_with("::")) out.erase(0, 2);
  return out;
}

}  // namespace tolvane::logging
