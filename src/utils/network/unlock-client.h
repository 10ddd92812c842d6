// The streaming checks' HTTP client: one per check command call, on libcurl.
//
// Every request goes through the program's own mixed proxy port ("http://127.0.0.1:<port>", the
// effective mixed port the download client's core route takes too), with a desktop browser's user
// agent, TCP keep-alive at 60 s and TLS verified against the platform trust store; the client has no
// time limit of its own (each check has its own). One cookie store per client: the checks of a run
// share it while they run on several threads at once, so it lives in a curl share guarded by locks,
// and a second call starts with no cookies. Transfers run on the runtime's reactor, so a stalled
// service holds no thread; a dropped request takes its handle out of curl at once, which closes its
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "libs/base/error.h"
#include "libs/media-unlock/check-client.h"
#include "libs/runtime/task-type.h"
#include "src/utils/network/download.h"

namespace tolvane::utils::network {

inline constexpr std::string_view kUnlockUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
    "Safari/537.36";

// The most body bytes one check reads of a page, counted as they arrive: the services' pages and
// API answers are far smaller; a longer body is a failure to read it.
inline constexpr std::uint64_t kMaxCheckPageBytes = std::uint64_t{8} << 20;

// Waits for the mixed port `env` answers and builds the client, trusting `env`'s roots; fails with "创建代理失败: …" when the proxy address
// is refused and "创建HTTP客户端失败: …" when the client cannot be made.
[[nodiscard]] runtime::Task<Result<std::shared_ptr<media_unlock::CheckClient>>> build_unlock_http_client(
    NetworkEnvironment env, media_unlock::UnlockEndpoints endpoints = {});

}  // namespace tolvane::utils::network
