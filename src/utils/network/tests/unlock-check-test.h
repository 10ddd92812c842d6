// The streaming checks' test fixture: a runtime, the stub as the proxy and the origin of every
// service (each endpoint a "*.test" host), and the real check client on the stub's port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/media-unlock/checks.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/unlock-stub.h"
#include "src/utils/network/unlock-client.h"

namespace tolvane::utils::network {

inline media_unlock::UnlockEndpoints stub_endpoints() {
  media_unlock::UnlockEndpoints e;
  e.bilibili_api = "http://bilibili.test";
  e.chatgpt_web = "http://chatgpt.test";
  e.chatgpt_api = "http://openai.test";
  e.claude_web = "http://claude.test";
  e.gemini_web = "http://gemini.test";
  e.youtube_web = "http://youtube.test";
  e.bahamut_web = "http://bahamut.test";
  e.netflix_web = "http://netflix.test";
  e.netflix_speedtest = "http://fast.test/speedtest";
  e.disney_api = "http://disneyapi.test";
  e.disney_site = "http://disneyplus.test";
  e.disney_page = "http://www.disneyplus.test";
  e.disney_device_api_token = "test-client-token";
  e.prime_web = "http://prime.test";
  e.spotify_web = "http://spotify.test";
  e.tiktok_web = "http://tiktok.test";
  return e;
}

class UnlockCheckTest : public ::testing::Test {
 protected:
  using CheckFn = runtime::Task<media_unlock::UnlockItem> (*)(media_unlock::CheckClient&);

  void SetUp() override {
    rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(4));
    previous_ = runtime::install_shared(rt_);
    fresh_stub();
  }
  void TearDown() override {
    client_.reset();
    runtime::install_shared(previous_);
    rt_->shutdown();
  }
  // A new stub and a client on it: no routes, cookies or records of before.
  void fresh_stub() {
    client_.reset();
    stub_ = std::make_unique<::tolvane::testing_support::UnlockStub>();
    NetworkEnvironment env;
    env.mixed_port = [port = stub_->port()]() -> runtime::Task<std::uint16_t> { co_return port; };
    auto built = runtime::block_on(*rt_, build_unlock_http_client(env, stub_endpoints()));
    ASSERT_TRUE(built);
    client_ = *built;
  }
  media_unlock::UnlockItem check(CheckFn fn) { return runtime::block_on(*rt_, fn(*client_)).value(); }

  std::unique_ptr<::tolvane::testing_support::UnlockStub> stub_;
  std::shared_ptr<runtime::Runtime> rt_, previous_;
  std::shared_ptr<media_unlock::CheckClient> client_;
};

}  // namespace tolvane::utils::network
