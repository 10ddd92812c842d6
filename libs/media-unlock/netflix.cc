/*
 * Decides in up to three stages, each run only while the answer is open. The speed-test API can
 * settle it with a country or a ban; otherwise two title pages are probed together and their
 * status codes compared. Only if those show a title as reachable is a third page asked for, whose
 * redirect address names the region. Redirects are not followed on title pages, since the code and
 * the header of the first answer are the evidence.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/logging/log.h"
#include "libs/media-unlock/checks.h"
#include "libs/media-unlock/region.h"
#include "libs/media-unlock/reply-records.h"

namespace tolvane::media_unlock {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kNetflixName = UNLOCK_SERVICE_NAMES[7];
// The speed-test service's name in the stage-one log lines.
constexpr std::string_view kSpeedTest = "Fast.com";
constexpr std::chrono::milliseconds kRequestLimit = 30s;

// A title or region page: its own limit, no redirect followed (a 301 and its "location" are what
// decide), the head alone.
CheckRequest title_request(CheckClient& client, std::string_view id) {
  CheckRequest r = CheckRequest::get(client.endpoints().netflix_web + "/title/" + std::string(id));
  r.follow_redirects = false;
  r.read = BodyRead::None;
  r.limit = kRequestLimit;
  r.keep_unread = true;
  return r;
}

// Accepts tab and the bytes from space to "~". One byte outside that range, such as part of a
// UTF-8 letter, makes the region lookup ignore the whole address and answer "us".
bool is_visible_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

runtime::Task<UnlockItem> check_netflix_speedtest(CheckClient& client) {
  CheckRequest request = CheckRequest::get(client.endpoints().netflix_speedtest);
  request.limit = kRequestLimit;
  request.keep_unread = true;
  auto op = client.send(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) {
    LOG_ERROR(LogType::Network, "{} API 请求失败: {}", kSpeedTest, reply.error().message());
    co_return make_unlock_item(kNetflixName, "Failed (CDN API)", std::nullopt);
  }
  // The ban is read from the status before the body, so a 403 with an unreadable or odd body does
  // not turn into a parse failure.
  if (reply->status == 403) co_return make_unlock_item(kNetflixName, "No (IP Banned By Netflix)", std::nullopt);
  Result<FastResponse> fast = reply->body_read ? read_fast_response(reply->body)
                                               : Result<FastResponse>(fail("failed to read the response body"));
  if (!fast) {
    LOG_ERROR(LogType::Network, "解析 {} API 响应失败: {}", kSpeedTest, fast.error().message());
    co_return make_unlock_item(kNetflixName, "Failed (解析错误)", std::nullopt);
  }
  // Keeps front() below from being called on an empty list. "Unknown" is not final: check_netflix
  // goes on to the title pages.
  if (fast->targets.empty()) co_return make_unlock_item(kNetflixName, "Unknown", std::nullopt);
  co_return make_unlock_item(kNetflixName, "Yes", normalize_region(fast->targets.front().location.country));
}

runtime::Task<Result<std::uint16_t>> probe_netflix_title(CheckClient& client, std::string_view id) {
  auto op = client.send(title_request(client, id));
  auto reply = co_await std::move(op);
  // Only a request without an answer is an error here; a 403 or 404 is a normal value for
  // netflix_titles_status to judge.
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return reply->status;
}

runtime::Task<NetflixProbes> join_netflix_probes(CheckClient& client) {
  // Both in flight at once on this task's executor; the pair ends when both have, and dropping it
  // cancels both.
  auto executor = co_await asio::this_coro::executor;
  // The results come in the order of the operations passed in, not of completion, so first belongs
  // to title A even when B answers sooner. The completion order itself is not used.
  auto [order, e0, first, e1, second] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, probe_netflix_title(client, kNetflixTitleA), asio::deferred),
          asio::co_spawn(executor, probe_netflix_title(client, kNetflixTitleB), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // An exception pointer that is set means its probe gave no usable result, so both are checked
  // before the values are moved out.
  if (e0) std::rethrow_exception(e0);
  if (e1) std::rethrow_exception(e1);
  co_return NetflixProbes{std::move(first), std::move(second)};
}

// The order of the tests decides mixed pairs. 404 with 403 passes the "Originals Only" test and
// ends as "No"; 404 with 200 returns nothing, so the region page decides; 500 with 404 reaches the
// last line and reports both codes.
std::optional<std::string> netflix_titles_status(const NetflixProbes& probes) {
  const auto& [a, b] = probes;
  if (!a || !b) return "Failed";
  if (*a == 403) return "No";
  if (*a == 404 && *b == 404) return "Originals Only";
  if (*b == 403) return "No";
  if (*a == 200 || *a == 301 || *b == 200 || *b == 301) return std::nullopt;
  return "Failed (状态码: " + status_display(*a) + "_" + status_display(*b) + ")";
}

std::string netflix_region_code(std::optional<std::string_view> location) {
  if (!location || !is_visible_header_text(*location)) return "us";
  std::string_view rest = *location;
  // The fourth piece between slashes, empty pieces counted: the locale of "https://host/sg-zh/…".
  for (int piece = 1; piece < 4; ++piece) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "us";
    rest.remove_prefix(slash + 1);
  }
  std::string_view code = rest.substr(0, rest.find('/'));
  code = code.substr(0, code.find('-'));
  return code.empty() ? "us" : std::string(code);
}

runtime::Task<UnlockItem> fetch_netflix_region(CheckClient& client) {
  auto op = client.send(title_request(client, kNetflixRegionTitle));
  auto reply = co_await std::move(op);
  if (!reply) {
    LOG_ERROR(LogType::Network, "获取 Netflix 区域信息失败: {}", reply.error().message());
    // Still "Yes", because the title pages have already settled access and only the region is
    // missing.
    co_return make_unlock_item(kNetflixName, "Yes (但无法获取区域)", std::nullopt);
  }
  std::optional<std::string> location = reply->header("location");
  co_return make_unlock_item(kNetflixName, "Yes", normalize_region(netflix_region_code(location)));
}

runtime::Task<UnlockItem> check_netflix(CheckClient& client) {
  auto speed_op = check_netflix_speedtest(client);
  UnlockItem speed = co_await std::move(speed_op);
  // The prefix test also catches "No (IP Banned By Netflix)". "Failed (…)" and "Unknown" do not
  // match and go on to the title pages.
  if (speed.status == "Yes" || speed.status.starts_with("No")) co_return speed;
  auto probes_op = join_netflix_probes(client);
  NetflixProbes probes = co_await std::move(probes_op);
  if (auto status = netflix_titles_status(probes)) co_return make_unlock_item(kNetflixName, std::move(*status), std::nullopt);
  auto region_op = fetch_netflix_region(client);
  co_return co_await std::move(region_op);
}

}  // namespace tolvane::media_unlock
