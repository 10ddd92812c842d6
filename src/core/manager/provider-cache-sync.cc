/*
 * Copies the remote provider files held by the service into the application's home, over the
 * service's IPC. Scheduling starts a detached task that makes one or more attempts, one at a time
 * behind the session's gate. An attempt notes the core's provider times, reads the targets into
 * temporary files, notes the times again, checks the copies against both sets and puts the good
 * ones in place under the maintenance lock. A file that cannot be staged or verified is counted as
 * pending, and pending files are what causes another attempt; an error or an ended session is not
 * retried.
 */
#include "src/core/manager/provider-cache-sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core-controller/client/mihomo.h"
#include "libs/base/clock.h"
#include "libs/files/write-file.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "libs/yaml/yaml.h"
#include "service-client/records/service-replies.h"
#include "service-client/service-ipc.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/runtime-bundle.h"
#include "src/core/manager/service-actions.h"
#include "src/core/manager/service-mode.h"
#include "trace-sink/span-scope.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;
namespace records = service_client::records;

namespace {

constexpr std::uint64_t kStableFor = 2'000'000'000;  // ns a cache file must be left alone before it is copied
constexpr std::size_t kCompareBlock = 65536;

// Wall time, because it is compared with file times. A clock before 1970 gives 0, and stage_copy
// then takes a file with a time as just written.
std::uint64_t wall_ns() {
  const auto since = clock().system_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so the leap day comes last. For 1970-01-01: y = 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0. The -3 wraps in unsigned arithmetic and still comes out right: m = 3 gives
  // 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct Staged {
  ProviderCacheTarget target;
  fs::path local_path;
  // The copy as read so far, beside the local file; it goes when the copy is dropped.
  std::optional<files::PendingFile> file;
  // Length and time as the service gave them for the whole copy; verify_copy asks again and wants
  // the same two values. An empty time means the service gave none.
  std::uint64_t length = 0;
  std::optional<std::uint64_t> modified;
};

void remove_all_staged(std::vector<Staged>& staged, std::size_t from = 0) {
  for (std::size_t i = from; i < staged.size(); ++i) staged[i].file.reset();
}

// Same length and bytes; any failure to read either counts as different.
bool same_content(const fs::path& a, const fs::path& b) {
  // A local file that does not exist yet fails here and so counts as different, which lets a first
  // copy be placed.
  std::error_code ec;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return false;
  const auto size_b = fs::file_size(b, ec);
  if (ec || size_a != size_b) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(kCompareBlock), bb(kCompareBlock);
  for (std::uintmax_t left = size_a; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, kCompareBlock));
    fa.read(ba.data(), n);
    fb.read(bb.data(), n);
    if (fa.gcount() != n || fb.gcount() != n) return false;  // early eof
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(n)) != 0) return false;
    left -= static_cast<std::uintmax_t>(n);
  }
  return true;
}

// Fixed for one attempt, so its reads go out under one session even if the manager's slot changes
// meanwhile. The coroutines below take it by reference; it lives in the frame of
// sync_runtime_providers_by_service, which awaits them.
struct SyncContext {
  std::shared_ptr<CoreManager> manager;
  std::shared_ptr<const service_client::ServiceIpc> ipc;
  records::OwnerCredentials credentials;
  records::OwnerSession session;
  fs::path home;
};

runtime::Task<Result<RuntimeFileAnswer>> read_runtime_file(const SyncContext& ctx, std::string destination,
                                                          std::uint64_t offset) {
  records::ServiceRequest body{ctx.credentials, ctx.session, records::RuntimeFileRequest{std::move(destination), offset}};
  auto send = service_client::send_service_request(*ctx.ipc, service_client::ServiceIpcMethod::Get,
                                                   service_client::ServiceIpcEndpoint::ClashRuntimeFile, std::move(body),
                                                   kRuntimeFileLimit);
  auto text = co_await std::move(send);
  if (!text) co_return fail(std::move(text).error().context(std::string(kServiceUnreachable)));
  auto reply = records::read_runtime_file_response(*text);
  if (!reply) co_return fail(std::move(reply).error());
  // An ended session becomes a value, not an error, so the callers can stop the whole attempt
  // instead of counting one bad file.
  if (reply->code == 1002 || reply->code == 1008) co_return RuntimeFileAnswer{RuntimeFileSessionEnded{}};
  if (reply->code != 0) co_return fail(reply->message);
  if (!reply->data) co_return fail("服务未返回运行时文件");
  if (std::holds_alternative<records::RuntimeFileAbsent>(*reply->data)) co_return RuntimeFileAnswer{RuntimeFileMissing{}};
  auto& chunk = std::get<records::RuntimeFileChunk>(*reply->data);
  // len is the size of the whole file, not of this piece; stage_copy ends its loop by it.
  co_return RuntimeFileAnswer{RuntimeFilePiece{std::move(chunk.hex), chunk.len, chunk.mtime_ns}};
}

runtime::Task<Result<ProviderStamps>> provider_stamps(std::shared_ptr<CoreManager> manager) {
  auto mihomo = manager->services().mihomo();
  if (!mihomo) co_return fail("failed to query rule providers: the core's controller is not set up");
  // Spawned, so both queries run at the same time. Both are awaited before either error is looked
  // at, so no query is left running behind a return.
  auto rules_task = runtime::spawn(mihomo->get_rule_providers());
  auto proxies_op = mihomo->get_proxy_providers();
  auto proxies = co_await std::move(proxies_op);
  auto rules = co_await rules_task.join();
  if (!rules) co_return fail(fmt::format("failed to query rule providers: {}", rules.error().full()));
  if (!proxies) co_return fail(fmt::format("failed to query proxy providers: {}", proxies.error().full()));
  ProviderStamps stamps;
  // An unreadable time is kept as an empty stamp: the provider is known, which verify_copy tells
  // apart from a missing key.
  for (const auto& [name, p] : rules->providers) stamps[{"rule-providers", name}] = provider_stamp(p.updated_at);
  for (const auto& [name, p] : proxies->providers)
    stamps[{"proxy-providers", name}] = p.updated_at ? provider_stamp(*p.updated_at) : std::nullopt;
  co_return stamps;
}

runtime::Task<Result<std::vector<ProviderCacheTarget>>> current_targets(CoreManager& manager, const fs::path& home) {
  auto text_op = manager.services().runtime_yaml_text();
  auto text = co_await std::move(text_op);
  if (!text) co_return fail(std::move(text).error());
  co_return provider_cache_targets(*text, home);
}

// Staged hands the copy over, SessionEnded stops the attempt, and the caller counts Pending and
// Failed alike; Failed differs by the warning logged.
enum class Read { Staged, Pending, Failed, SessionEnded };

// Reads one target into its temporary file.
runtime::Task<Read> stage_copy(const SyncContext& ctx, const ProviderCacheTarget& target, std::optional<Staged>& out) {
  // out is set only when the whole file was read. On the other ways out this local copy dies with
  // its temporary file.
  Staged copy{target, ctx.home / fs::path(target.destination), std::nullopt, 0, std::nullopt};
  std::error_code ec;
  fs::create_directories(copy.local_path.parent_path(), ec);
  if (ec) {
    LOG_WARN(LogType::Service, "{}",
             Error(ec.message()).context(fmt::format("failed to create provider cache directory {}",
                                                     copy.local_path.parent_path().string())).full());
    co_return Read::Failed;
  }
  auto pending = files::PendingFile::create(copy.local_path, {.mode = 0600});
  if (!pending) {
    LOG_WARN(LogType::Service, "{}", pending.error().full());
    co_return Read::Failed;
  }
  copy.file.emplace(std::move(*pending));
  std::uint64_t offset = 0;
  // Length and time of the first answer. Later answers must repeat them, or the pieces would come
  // from two versions of the file.
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> first;
  std::optional<Error> failure;
  Read verdict = Read::Pending;
  for (;;) {
    auto read_op = read_runtime_file(ctx, target.destination, offset);
    auto answer = co_await std::move(read_op);
    if (!answer) {
      failure = std::move(answer).error();
      break;
    }
    if (std::holds_alternative<RuntimeFileSessionEnded>(*answer)) {
      verdict = Read::SessionEnded;
      break;
    }
    if (std::holds_alternative<RuntimeFileMissing>(*answer)) break;
    auto& piece = std::get<RuntimeFilePiece>(*answer);
    if (piece.len == 0) break;
    if (piece.modified) {
      const std::uint64_t now = wall_ns();
      // A time in the future gives age 0 rather than wrapping round. Written at 10.0 s and read at
      // 11.5 s, the age of 1.5 s is below 2 s and the file waits.
      const std::uint64_t age = now > *piece.modified ? now - *piece.modified : 0;
      if (age < kStableFor) break;  // may still be being written
    }
    if (!first) first.emplace(piece.len, piece.modified);
    else if (first->first != piece.len || first->second != piece.modified) break;  // changed while read
    // Reached by a further request past the last byte, which checks length and time once more. A
    // file of 100 bytes sent as 60 and 40 takes requests at 0, 60 and 100.
    if (offset == piece.len) {
      copy.length = piece.len;
      copy.modified = first->second;
      verdict = Read::Staged;
      break;
    }
    auto bytes = decode_hex_payload(piece.hex);
    if (!bytes) {
      failure = std::move(bytes).error().context("服务返回了无效的运行时文件");
      break;
    }
    // Without this the offset would stand still and the loop might not end.
    if (bytes->empty()) {
      failure = Error("the service returned an empty chunk before the end of the file");
      break;
    }
    if (Status written = copy.file->write(*bytes); !written) {
      failure = std::move(written).error().context(fmt::format("failed to write {}", copy.file->path().string()));
      break;
    }
    offset += bytes->size();
    if (offset > piece.len) break;
  }
  if (verdict == Read::Staged) {
    out = std::move(copy);
    co_return verdict;
  }
  if (failure) {
    LOG_WARN(LogType::Service, "failed to read provider cache {} into {}: {}", target.destination,
             copy.local_path.string(), failure->full());
    verdict = Read::Failed;
  }
  co_return verdict;
}

enum class Check { Verified, NotVerified, SessionEnded };

runtime::Task<Check> verify_copy(const SyncContext& ctx, const Staged& copy, const ProviderStamps& before,
                                 const ProviderStamps& after) {
  const std::pair<std::string, std::string> key{copy.target.section, copy.target.name};
  auto b = before.find(key);
  auto a = after.find(key);
  // In one set only: the provider came or went during the reads. Missing from both is let through
  // to the checks below.
  if ((b == before.end()) != (a == after.end())) co_return Check::NotVerified;
  if (b != before.end() && b->second != a->second) co_return Check::NotVerified;
  // With a core time of 100 s, a file time of 101.5 s passes and one of 103 s does not.
  if (a != after.end() && a->second && copy.modified && *a->second + kStableFor < *copy.modified)
    co_return Check::NotVerified;  // newer than the core's last update of the provider
  auto read_op = read_runtime_file(ctx, copy.target.destination, copy.length);
  auto answer = co_await std::move(read_op);
  if (!answer) co_return Check::NotVerified;
  if (std::holds_alternative<RuntimeFileSessionEnded>(*answer)) co_return Check::SessionEnded;
  const auto* piece = std::get_if<RuntimeFilePiece>(&*answer);
  if (piece && piece->hex.empty() && piece->len == copy.length && piece->modified == copy.modified)
    co_return Check::Verified;
  co_return Check::NotVerified;
}

runtime::Task<std::uint64_t> commit_copies(std::shared_ptr<CoreManager> manager, const fs::path& home,
                                           std::vector<Staged> copies) {
  // Held until the return. The targets are read again under the lock, because the configuration
  // may have changed during the reads; a copy whose target is gone is dropped, and if the targets
  // cannot be read none is placed.
  auto maintenance = co_await manager->lock_maintenance();
  auto targets_op = current_targets(*manager, home);
  auto targets = co_await std::move(targets_op);
  std::uint64_t synced = 0;
  for (auto& copy : copies) {
    const bool current = targets && std::find(targets->begin(), targets->end(), copy.target) != targets->end();
    if (!current || same_content(copy.local_path, copy.file->path())) {
      copy.file.reset();
      continue;
    }
    if (auto placed = copy.file->place(); !placed) {
      LOG_WARN(LogType::Service, "failed to put provider cache {} in place: {}", copy.local_path.string(),
               placed.error().full());
      continue;
    }
    // Files dropped, found equal or not placed are counted neither here nor as pending, so they
    // cause no further attempt.
    ++synced;
  }
  co_return synced;
}

}  // namespace

std::optional<std::uint64_t> provider_stamp(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test stands before the single characters are indexed; the digits call in front of
  // it checks its own range.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  std::uint64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t n = 0;
    // Nine digits are kept and further ones skipped; a shorter fraction is padded, so ".5" becomes
    // 500000000.
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Subtracted below: 08:00:00+08:00 has an offset of 28800 s and is midnight UTC.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
  // The result is unsigned, so times before 1970 give none, a zero time in year 1 included.
  if (secs < 0) return std::nullopt;
  const auto u = static_cast<std::uint64_t>(secs);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before the multiplication, which would wrap for years from about 2554 on.
  if (u > (kMax - nanos) / 1'000'000'000) return std::nullopt;
  return u * 1'000'000'000 + nanos;
}

Result<std::string> decode_hex_payload(std::string_view text) {
  if (text.size() % 2 != 0) return fail("hex payload has an odd length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An empty text gives an empty result, not an error; stage_copy refuses that itself. "4a"
  // becomes 4 << 4 | 10, the byte 0x4a.
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("hex payload is malformed");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<std::vector<ProviderCacheTarget>> provider_cache_targets(const std::string& runtime_yaml, const fs::path& home) {
  auto parsed = yaml::parse(runtime_yaml);
  if (!parsed) return fail(Error(parsed.error().text()).context("failed to parse the runtime configuration"));
  auto staged = TVN_TRY(stage_runtime_providers(std::move(*parsed), home));
  std::vector<ProviderCacheTarget> targets;
  for (auto& p : staged.remote_providers)
    targets.push_back({std::move(p.name), std::move(p.destination), std::move(p.url), std::move(p.section)});
  return targets;
}

void schedule_provider_cache_sync(std::shared_ptr<CoreManager> manager, std::chrono::nanoseconds delay) {
  // Test and set in one step, so of two callers at once just one starts a task. The delay of a
  // request that finds one waiting is ignored.
  if (manager->service_session().provider_sync_pending.exchange(true)) return;  // one is waiting already
  auto task = runtime::spawn(run_provider_cache_sync_task(std::move(manager), delay));  // dropped: detached
  (void)task;
}

runtime::Task<void> run_provider_cache_sync_task(std::shared_ptr<CoreManager> manager, std::chrono::nanoseconds delay) {
  co_await runtime::sleep(delay);
  for (unsigned index = 0; index < kProviderSyncAttempts; ++index) {
    if (index > 0) co_await runtime::sleep(kProviderSyncPause);
    auto attempt = sync_provider_caches_with_retry(manager, index);
    const bool again = co_await std::move(attempt);
    if (!again) co_return;
  }
}

runtime::Task<bool> sync_provider_caches_with_retry(std::shared_ptr<CoreManager> manager, unsigned index) {
  ServiceSessionState& state = manager->service_session();
  // This pointer aims at the gate but shares ownership of the manager, so the gate cannot vanish
  // during the wait.
  auto wait = draft::wait_gate(std::shared_ptr<draft::EditGate>(manager, &state.provider_sync_gate));
  draft::DraftEditGuard held = co_await std::move(wait);
  const unsigned attempt = index + 1;
  // Cleared once the gate is held: requests up to here are covered by this run, later ones get a
  // task of their own. Further attempts leave the flag alone, as it may by then belong to that
  // task.
  if (attempt == 1) state.provider_sync_pending.store(false);
  trace_sink::Span span("sync_runtime_providers_by_service", {{"synced", std::nullopt}, {"pending", std::nullopt}});
  auto sync_op = sync_runtime_providers_by_service(manager);
  auto result = co_await trace_sink::in_span(span, std::move(sync_op));
  if (result) {
    span.record("synced", std::uint64_t{result->synced});
    span.record("pending", std::uint64_t{result->pending});
  }
  // An error ends the run; only pending files earn another attempt.
  if (!result) {
    LOG_WARN(LogType::Service, "failed to sync provider caches from the service: {}", result.error().full());
    co_return false;
  }
  if (result->pending == 0) co_return false;
  if (attempt < kProviderSyncAttempts) {
    LOG_INFO(LogType::Service, "{} provider caches are not ready yet; retrying", result->pending);
    co_return true;
  }
  LOG_WARN(LogType::Service, "{} provider caches were not synced", result->pending);
  co_return false;
}

runtime::Task<Result<ProviderSyncCount>> sync_runtime_providers_by_service(std::shared_ptr<CoreManager> manager) {
  ServiceSessionState& state = manager->service_session();
  // No session, or a service that cannot serve files, is no error: zero pending ends the run
  // quietly.
  if (!state.slot.session() || !state.slot.capabilities().runtime_file_supported) co_return ProviderSyncCount{};
  CoreServices& services = manager->services();
  auto home = services.home_dir();
  if (!home) co_return fail(std::move(home).error());
  auto credentials = load_or_create_owner_token(*home);
  if (!credentials) co_return fail(std::move(credentials).error());
  auto session = state.slot.require_active();
  if (!session) co_return fail(std::move(session).error());
  if (!services.service_ipc) co_return fail("Failed to connect to IPC server: service is not installed");
  SyncContext ctx{manager, services.service_ipc, std::move(*credentials), std::move(*session), *home};

  // Taken before the first read, so an update during the reads shows as a difference from the
  // second set. A failure is looked at only after the reads.
  auto before_op = provider_stamps(manager);
  auto before = co_await std::move(before_op);
  auto targets_op = current_targets(*manager, ctx.home);
  auto targets = co_await std::move(targets_op);
  if (!targets) co_return fail(std::move(targets).error());

  ProviderSyncCount count;
  std::vector<Staged> staged;
  for (const auto& target : *targets) {
    std::optional<Staged> copy;
    auto stage_op = stage_copy(ctx, target, copy);
    const Read read = co_await std::move(stage_op);
    if (read == Read::SessionEnded) {
      remove_all_staged(staged);
      co_return fail("the service session ended while provider caches were being read");
    }
    if (read == Read::Staged) staged.push_back(std::move(*copy));
    else ++count.pending;
  }

  auto after_op = provider_stamps(manager);
  auto after = co_await std::move(after_op);
  // Without both sets no copy can be checked. With three targets, two staged and one pending, this
  // answers 0 synced and 3 pending.
  if (!before || !after) {
    LOG_WARN(LogType::Service, "provider caches were not synced: {}", (!before ? before.error() : after.error()).full());
    count.pending += staged.size();
    remove_all_staged(staged);
    co_return ProviderSyncCount{0, count.pending};
  }

  std::vector<Staged> verified;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    auto check_op = verify_copy(ctx, staged[i], *before, *after);
    const Check check = co_await std::move(check_op);
    if (check == Check::SessionEnded) {
      // Entries before i were moved to verified or dropped, so the two calls together cover what
      // is left.
      remove_all_staged(staged, i);
      remove_all_staged(verified);
      co_return fail("the service session ended while provider caches were being verified");
    }
    if (check == Check::Verified) {
      verified.push_back(std::move(staged[i]));
    } else {
      ++count.pending;
      staged[i].file.reset();
    }
  }
  auto commit_op = commit_copies(manager, ctx.home, std::move(verified));
  count.synced = co_await std::move(commit_op);
  co_return count;
}

}  // namespace tolvane::core::manager
