// Small stand-in records with the layer names of the real ones, so reservations can be tested here
// without the configuration records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/draft/draft.h"
#include "libs/runtime/await-token.h"

namespace tolvane::draft::testing {

struct Base {
  std::string name = "base";
  int value = 0;
};
struct Settings {
  int value = 0;
  std::vector<std::string> log;
};
struct Runtime {
  int value = 0;
};
// A record without a layer name, as the profile list is.
struct List {
  int value = 0;
};

}  // namespace tolvane::draft::testing

template <>
struct tolvane::draft::DraftLayerName<tolvane::draft::testing::Base> {
  static constexpr std::string_view value = "app_lib::config::clash::IClashTemp";
};
template <>
struct tolvane::draft::DraftLayerName<tolvane::draft::testing::Settings> {
  static constexpr std::string_view value = "app_lib::config::zelto::IZelto";
};
template <>
struct tolvane::draft::DraftLayerName<tolvane::draft::testing::Runtime> {
  static constexpr std::string_view value = "app_lib::config::runtime::IRuntime";
};

namespace tolvane::draft::testing {

namespace asio = boost::asio;

// A door that coroutines on one single-threaded context wait at until a test opens it.
class Door {
 public:
  explicit Door(asio::io_context& ctx) : timer_(ctx, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> pass() {
    while (!open_) {
      auto [ec] = co_await timer_.async_wait(runtime::use_error_code);
      if (ec && !open_) throw boost::system::system_error(ec);
    }
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

}  // namespace tolvane::draft::testing
