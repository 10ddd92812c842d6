// The commands in-process through the dispatcher: a private home with its store, a recording shell
// with a "main" window and the command services' double. A call's answer reads "ok VALUE" or
// "err VALUE", so a test compares the whole answer at once.
#pragma once

#include <string>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-table.h"
#include "src/cmd/tests/services-double.h"
#include "src/config/tests/store-fixture.h"

namespace tolvane::cmd::testing {

// "ok VALUE" or "err VALUE" for a call through the dispatcher run to its end on `rt`; "unmatched"
// when no row took it.
inline std::string call_command(CommandServices& services, runtime::Runtime& rt, std::string name, Json args) {
  CommandCall c{std::move(name), std::move(args), "main", nullptr};
  auto start = invoke_handler(services, std::move(c));
  if (!start) return "unmatched";
  auto r = runtime::block_on(rt, std::move(*start));
  if (!r) return "join failed";
  // As the bridge writes it: an answer written as text in its own key order keeps that order.
  return (*r ? "ok " + platform::shell::answer_text(**r) : "err " + platform::shell::answer_text(r->error()));
}

class CommandTest : public config::testing::StoreTest {
 protected:
  std::string call(std::string name, Json args = Json::object()) {
    return call_command(services_double_, *rt_, std::move(name), std::move(args));
  }
  // The success value of a call that must succeed.
  Json ok(std::string name, Json args = Json::object()) {
    auto shown = call(std::move(name), std::move(args));
    EXPECT_TRUE(shown.starts_with("ok ")) << shown;
    return shown.starts_with("ok ") ? Json::parse(shown.substr(3)) : Json();
  }
  // The rejection value of a call that must fail.
  Json err(std::string name, Json args = Json::object()) {
    auto shown = call(std::move(name), std::move(args));
    EXPECT_TRUE(shown.starts_with("err ")) << shown;
    return shown.starts_with("err ") ? Json::parse(shown.substr(4)) : Json();
  }

  CommandServicesDouble services_double_;
};

}  // namespace tolvane::cmd::testing
