// Route services whose answers a test sets; a member left empty answers as the default does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/utils/server/route-services.h"

namespace tolvane::utils::server {

// Each override looks at its member when called, so a test can set one while the server runs, but
// before it sends the request that reads it: the members have no lock.
struct RouteDouble : RouteServices {
  std::function<void()> restore;
  // A coroutine lambda's captures stay in this object, so it must not be replaced while a task it
  // returned is unfinished.
  std::function<runtime::Task<void>(std::string)> link;
  std::function<runtime::Task<std::optional<std::string>>()> pac;
  std::function<runtime::Task<std::uint16_t>()> port;

  void restore_window() override {
    if (restore) restore();
    else RouteServices::restore_window();
  }
  runtime::Task<void> resolve_deep_link(std::string text) override {
    // The qualified name runs the base body; an unqualified call would come back here without end.
    auto op = link ? link(std::move(text)) : RouteServices::resolve_deep_link(std::move(text));
    co_await std::move(op);
  }
  runtime::Task<std::optional<std::string>> pac_file_content() override {
    auto op = pac ? pac() : RouteServices::pac_file_content();
    co_return co_await std::move(op);
  }
  runtime::Task<std::uint16_t> effective_mixed_port() override {
    auto op = port ? port() : RouteServices::effective_mixed_port();
    co_return co_await std::move(op);
  }
};

}  // namespace tolvane::utils::server
