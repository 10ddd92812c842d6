/*
 * Answers the service's HTTP requests from one shared state: the approved cores, the single
 * running core, its owner's session and its log. A request first passes the knobs, which may drop,
 * delay or replace its reply, then the open endpoints, then the owner check, and last, for most
 * owner endpoints, the session check. A start stages files, takes two machine-wide locks and
 * spawns the core; a background task then gathers its output and frees the locks when it exits.
 * The mutex guards what changes between requests, and is not held while a coroutine waits.
 */
#include "peers/service/standin-service.h"

#include <map>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/same-secret.h"
#include "libs/files/write-file.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "platform/pipe/pipe-access.h"
#include "platform/pipe/pipe-path.h"
#include "platform/process/process.h"
#include "platform/security/private-file.h"

namespace tolvane::peers::service {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::security::UniqueFd;

namespace {

constexpr std::string_view kMagicHeader = "X-IPC-Magic";
constexpr std::string_view kOwnerTokenFile = ".clash-zelto-service-owner-token";

// A variable set to the empty string counts as unset, so the fallback applies to both.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::optional<std::string> file_sha256(const fs::path& path) {
  auto digest = platform::pipe::sha256_file_hex(path);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

// The owner's controller pipe: the same name the client derives from the owner's SID.
std::string owner_scope_key(const std::string& sid) {
  return R"(\\.\pipe\zelto-mihomo-production-)" + platform::pipe::sha256_hex(sid);
}

// A missing file, bad JSON or a top level that is no object all give an empty object, so callers
// can use contains() and value() without checking first.
json read_json_file(const std::optional<fs::path>& path) {
  if (!path) return json::object();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return json::object();
  auto j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

// An empty body gets no content type, as there is no JSON to announce.
transport::Reply respond(unsigned status, std::string body) {
  transport::Response r;
  r.status = status;
  r.body = std::move(body);
  if (!r.body.empty()) r.fields.set("Content-Type", "application/json");
  return transport::Reply::respond(std::move(r));
}

struct Owner {
  uid_t uid = 0;
  std::string sid;
  std::string app_data_dir;
};

// The token is the one the client proposed in its start request. Together with the generation it
// must come back in later requests, which session_matches checks.
struct Session {
  Owner owner;
  std::uint64_t generation = 0;
  std::string token;
};

}  // namespace

// Held through a shared pointer, so replies and the output task that are still under way keep it
// alive. The options are set once at construction and read without the mutex; the session, the
// core fields, the logs and the counters are used under it.
struct StandinService::State {
  ServiceOptions options;
  // Set when the service stops, so that replies held back by a knob end at once.
  std::shared_ptr<runtime::OneShot<bool>> stopping = std::make_shared<runtime::OneShot<bool>>();
  std::mutex mu;
  std::optional<Session> session;
  std::uint64_t generation = 0;
  std::shared_ptr<platform::process::Child> core;
  // Both locks are held for as long as a core runs. They tell other programs on the machine that
  // core execution is taken, so they must be released whenever the core ends.
  UniqueFd mutex_lock;
  UniqueFd legacy_lock;
  // Zero means no live core. It is cleared on exit even though the child object itself stays in
  // place until end_core_locked drops it.
  std::uint32_t core_pid = 0;
  std::uint64_t core_started_at = 0;
  std::uint32_t restart_count = 0;
  std::optional<std::string> last_exit_reason;
  bool desired_running = false;
  std::uint64_t desired_updated_at = 0;
  std::vector<std::string> logs;
  std::size_t status_calls = 0;
  std::map<std::string, std::uint64_t> answered;  // requests per path, for `fail_first`
  std::string knobs_seen;                          // the knobs those were counted under

  fs::path runtime_dir(uid_t uid) const { return options.state_dir / "runtime" / std::to_string(uid); }

  // Ends the core and frees the lock; the caller holds `mu`.
  void end_core_locked(std::string reason) {
    // The reason is recorded only if there was a core to end, so stopping twice keeps the first
    // reason.
    if (core) {
      (void)core->kill();
      // Dropping the pointer also tells collect_core_output that this child is no longer the
      // current one, so its exit event cannot overwrite the reason given here.
      core.reset();
      last_exit_reason = std::move(reason);
    }
    core_pid = 0;
    legacy_lock.reset();
    mutex_lock.reset();
  }
};

ServiceOptions options_from_environment() {
  ServiceOptions o;
  o.pipe_dir = env_or("TOLVANE_SERVICE_PIPE_DIR", "/run/tolvanevpn-service");
  o.state_dir = env_or("TOLVANE_SERVICE_STATE_DIR", "/var/lib/tolvanevpn/service");
  o.lock_dirs.lock_dir = env_or("TOLVANE_LOCK_DIR", "/run/lock");
  o.lock_dirs.temp_dir = env_or("TOLVANE_TEMP_DIR", "/var/tmp");
  if (const char* k = std::getenv("TOLVANE_SERVICE_KNOBS"); k && *k) o.knobs_file = fs::path(k);
  if (const char* l = std::getenv("TOLVANE_SERVICE_REQUEST_LOG"); l && *l) o.request_log = fs::path(l);
  return o;
}

StandinService::StandinService(ServiceOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

StandinService::~StandinService() { stop_core(); }

// Only wakes replies held back by a knob. The core runs on until stop_core ends it.
void StandinService::begin_stop() { state_->stopping->set(true); }

// Takes the mutex itself, so it must not be called by code that already holds it.
void StandinService::stop_core() {
  std::lock_guard lock(state_->mu);
  state_->end_core_locked("service stopped");
}

namespace {

using StatePtr = std::shared_ptr<StandinService::State>;

// Code 0 means success; any other code goes to the client in the envelope with its message.
struct Verdict {
  std::uint16_t code = 0;
  std::string message;
};

// Builds the common reply shape: code, message and, if given, data. The knobs have the last word
// here, so a path can be made to refuse although its work has already been done.
std::string envelope(const json& knobs, std::string_view path, std::uint16_t code, std::string message,
                     std::optional<json> data) {
  if (knobs.contains("codes") && knobs["codes"].contains(std::string(path))) {
    code = knobs["codes"][std::string(path)].get<std::uint16_t>();
    message = knobs.contains("messages") ? knobs["messages"].value(std::string(path), std::string("refused by knob"))
                                         : std::string("refused by knob");
    // A refusal forced by a knob carries no data, whatever the endpoint had prepared.
    data.reset();
  }
  if (knobs.contains("null_data"))
    for (const auto& p : knobs["null_data"])
      if (p == path) data = json(nullptr);
  json out = {{"code", code}, {"message", std::move(message)}};
  if (data) out["data"] = std::move(*data);
  return out.dump();
}

// Who the caller is, checked against what it claims: its uid, its folder and its token file.
std::optional<Verdict> authorise(const json& body, int fd, Owner& owner) {
  // The checks run from cheap to specific, each with its own code: 1000 for a malformed request,
  // 1011 for the wrong caller, 1012 for the folder and 1001 for the token. The owner may be partly
  // filled when a check refuses, so callers use it only if nothing is returned.
  if (!body.is_object() || !body.contains("credentials") || !body["credentials"].is_object())
    return Verdict{1000, "request carries no owner credentials"};
  const auto& c = body["credentials"];
  std::string sid;
  // at() throws for a missing key and get() for a value that is no string; both exceptions derive
  // from json::exception and end in the same refusal.
  try {
    sid = c.at("identity").at("Windows").at("sid").get<std::string>();
  } catch (const json::exception&) {
    return Verdict{1000, "owner identity is not a user SID"};
  }
  auto uid = platform::pipe::uid_of_sid(sid);
  auto peer = platform::pipe::peer_credentials(fd);
  // The SID in the body is only a claim. It counts when the uid it stands for equals the uid the
  // kernel reports for the other end of the socket.
  if (!sid.starts_with("S-1-22-1-") || !uid || !peer || peer->uid != *uid)
    return Verdict{1011, "caller is not the owner it names"};
  owner.uid = *uid;
  owner.sid = sid;
  owner.app_data_dir = c.value("app_data_dir", std::string());
  // lstat does not follow a link, so a symbolic link in place of the folder fails the directory
  // test even if it points to a folder of the owner.
  struct stat st {};
  if (owner.app_data_dir.empty() || ::lstat(owner.app_data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != owner.uid)
    return Verdict{1012, "application data folder does not belong to the owner"};
  auto token_path = fs::path(owner.app_data_dir) / kOwnerTokenFile;
  // O_NOFOLLOW refuses a link as the token file, and O_NONBLOCK keeps the open from hanging on a
  // named pipe. The ownership check and the read both use this descriptor, so they concern the
  // same file even if the path is replaced meanwhile.
  UniqueFd token_fd(::open(token_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!token_fd.valid() || !platform::security::check_owner_token_file(token_fd.get(), owner.uid))
    return Verdict{1001, "owner token file is missing or not the owner's"};
  std::array<std::uint8_t, 32> bytes{};
  if (::pread(token_fd.get(), bytes.data(), bytes.size(), 0) != 32) return Verdict{1001, "owner token unreadable"};
  auto expected = platform::security::owner_token_hex(bytes);
  // A missing token or one that is no string becomes empty text and fails in the comparison below.
  std::string given = c.contains("token") && c["token"].is_string() ? c["token"].get<std::string>() : std::string();
  if (!same_secret(given, expected))
    return Verdict{1001, "owner token mismatch"};
  return std::nullopt;
}

// The caller must hold the mutex. Generations start at 1, so the default of 0 for a request
// without one matches no session.
bool session_matches(const StatePtr& s, const json& body, const Owner& owner) {
  if (!s->session || s->session->owner.uid != owner.uid || !body.contains("session")) return false;
  const auto& given = body["session"];
  return given.is_object() && given.value("generation", std::uint64_t(0)) == s->session->generation &&
         given.value("token", std::string()) == s->session->token;
}

// Each field falls back by itself, so a knobs file can change just the revision and keep the rest.
json protocol_info(const json& knobs) {
  json p = knobs.value("protocol", json::object());
  return {{"build_version", p.value("build_version", std::string("2.7.6"))},
          {"protocol", {{"epoch", p.value("epoch", 2)}, {"revision", p.value("revision", 5)}}},
          {"min_client_revision", p.value("min_client_revision", 5)}};
}

// Compares each requested core with its approval and with the file as it is now, hashing the file
// on every call. Anything but an array gives an empty list, which includes a request body that did
// not parse.
json inspect_cores(const StatePtr& s, const json& requested) {
  json approvals = read_json_file(s->options.state_dir / "approvals.json");
  json cores = json::array();
  if (!requested.is_array()) return cores;
  for (const auto& want : requested) {
    std::string name = want.value("name", std::string());
    json availability;
    if (!approvals.contains(name)) {
      availability = {{"state", "missing"}};
    } else {
      auto recorded = approvals[name].value("sha256", std::string());
      auto actual = file_sha256(approvals[name].value("path", std::string()));
      // The order decides which state wins: an unreadable file is missing, a file that changed
      // since approval is rejected, and only an unchanged one is compared with the digest the
      // client expects.
      if (!actual) availability = {{"state", "missing"}};
      else if (*actual != recorded) availability = {{"state", "rejected"}, {"reason", "core changed since its approval"}};
      else if (want.contains("sha256") && want["sha256"].is_string() && want["sha256"] != recorded)
        availability = {{"state", "digest_mismatch"}};
      else availability = {{"state", "ready"}};
    }
    cores.push_back({{"name", name}, {"availability", availability}});
  }
  return cores;
}

// A destination inside the runtime folder: relative, without "..".
// Whether the file open on `fd` lies inside the owner's data folder, judged by where the open file
// really is (its folders resolved), so a link on the way cannot lead the service elsewhere.
bool inside_owner_data(int fd, const Owner& owner) {
  std::error_code ec;
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return false;
  const fs::path root = fs::canonical(owner.app_data_dir, ec);
  if (ec) return false;
  // The paths are compared folder by folder, not as text: for the root /home/a/data, the file
  // /home/a/data2/x differs at the third folder and is refused. The second condition refuses the
  // root itself, since something must follow it.
  auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end() && f != real.end();
}

// Writes `bytes` to `path` whole, or says why not.
std::optional<std::string> write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a full disk is reported too. A failed open also
  // ends here, as it leaves the stream in a failed state.
  out.close();
  if (!out) return fmt::format("cannot write {}", path.string());
  return std::nullopt;
}

// libcurl's write callback: the bytes into the file, or a short count that ends the transfer.
std::size_t write_to_output(char* data, std::size_t size, std::size_t count, void* user) {
  // The sink pairs the output file with a slot for its error, because the callback can report no
  // more than a byte count to libcurl.
  auto* sink = static_cast<std::pair<files::FileOutput*, Status*>*>(user);
  if (Status written = sink->first->write({data, size * count}); !written) {
    *sink->second = std::move(written);
    return 0;
  }
  return size * count;
}

// Compares whole path parts, so "a/../b" is refused although it would stay inside, while a file
// named "..x" passes. Links on the disk are not looked at.
bool safe_destination(const std::string& d) {
  if (d.empty() || d.front() == '/') return false;
  for (const auto& part : fs::path(d))
    if (part == "..") return false;
  return true;
}

// Fetches each remote provider's URL (http and https only) into its destination in the runtime
// folder, each file whole or not at all, as the service does for the core it runs. Failures leave
// the destination absent; the core then has no cache for that provider.
void fetch_remote_providers(fs::path dir, json providers) {
  // Both arguments are taken by value, as this runs on a detached thread that outlasts the
  // request. Each provider is tried in turn, and one failure does not stop the next.
  for (const auto& provider : providers) {
    const std::string url = provider.value("url", std::string());
    const fs::path target = dir / provider.value("destination", std::string());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The body streams into the file; anything but a whole 200 answer leaves the destination as it was.
    discard(files::replace_file_streamed(target, [&url](files::FileOutput& out) -> Status {
              CURL* curl = curl_easy_init();
              if (!curl) return fail("curl_easy_init failed");
              Status written;
              curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
              curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
              // Without this, libcurl may use signals for its timeouts, which does not work well
              // in a program with several threads.
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
              curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to_output);
              std::pair<files::FileOutput*, Status*> sink{&out, &written};
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
              const CURLcode done = curl_easy_perform(curl);
              long status = 0;
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
              curl_easy_cleanup(curl);
              // A failed write also makes the transfer fail, so the file's own error is checked
              // first; otherwise the reply would name only libcurl's general write error.
              if (!written) return written;
              if (done != CURLE_OK) return fail(curl_easy_strerror(done));
              // Redirects are not followed by default, so a 302 ends here as a failure as well.
              if (status != 200) return fail(fmt::format("HTTP status {}", status));
              return {};
            }, {.mode = 0666, .keep_target_mode = true}),
            "a provider without its file simply has no cache");
  }
}

// Runs once per started core until that child ends. The mutex is taken after the wait, so other
// requests can proceed while the core is silent.
runtime::Task<void> collect_core_output(StatePtr s, std::shared_ptr<platform::process::Child> child) {
  for (;;) {
    auto event = co_await child->next_event();
    if (!event) co_return;
    std::lock_guard lock(s->mu);
    if (event->kind == platform::process::Event::Kind::Terminated) {
      // A displaced core may report its exit after its successor has started. The comparison keeps
      // that late event from clearing the new core's pid and releasing its locks.
      if (s->core == child) {
        s->core_pid = 0;
        s->last_exit_reason = fmt::format("core exited with {}", event->status.code.value_or(-1));
        s->legacy_lock.reset();
        s->mutex_lock.reset();
      }
      co_return;
    }
    s->logs.push_back(event->line);
  }
}

// Checks the core and stages its files before taking the mutex, then swaps the cores under it. A
// refusal up to that point leaves the running core alive; from there on the old core is gone even
// if the new one fails to start. The generation is written only on success.
Verdict start_core(const StatePtr& s, const Owner& owner, const json& payload, std::uint64_t& generation) {
  const json& runtime = payload.value("runtime", json::object());
  std::string core_path = runtime.value("core_path", std::string());
  json approvals = read_json_file(s->options.state_dir / "approvals.json");
  std::string name = fs::path(core_path).filename().string();
  auto actual = file_sha256(core_path);
  // Three things must hold: the file name has an approval, the path is the approved path, and the
  // digest of the file now equals the recorded one. A copy of an approved core in another folder
  // is therefore refused.
  if (!approvals.contains(name) || approvals[name].value("path", std::string()) != core_path || !actual ||
      approvals[name].value("sha256", std::string()) != *actual)
    return {1003, "core " + core_path + " is not an approved core; repair the service"};

  auto dir = s->runtime_dir(owner.uid);
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& asset : runtime.value("assets", json::array())) {
    std::string source = asset.value("source", std::string()), destination = asset.value("destination", std::string());
    if (!safe_destination(destination)) return {1005, "asset destination escapes the runtime folder: " + destination};
    // The source is read with the owner's rights: it must be the owner's own file.
    struct stat st {};
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The checks look at the opened descriptor, not at the path, so the file that passes them is
    // the file that is copied.
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner.uid)
      return {1006, "asset is not a file of the owner: " + source};
    if (!inside_owner_data(in.get(), owner))
      return {1006, "asset is not inside the owner's data folder: " + source};
    fs::create_directories((dir / destination).parent_path(), ec);
    std::ofstream out(dir / destination, std::ios::binary | std::ios::trunc);
    std::array<char, 65536> buf{};
    ssize_t n;
    while ((n = ::read(in.get(), buf.data(), buf.size())) > 0) out.write(buf.data(), n);
    out.close();
    // The loop ends with 0 at the end of the file and with -1 on a read error, so the sign tells a
    // complete copy from a broken one.
    if (n < 0 || !out) return {1007, "could not stage asset " + destination};
  }
  for (const auto& provider : runtime.value("remote_providers", json::array()))
    if (!safe_destination(provider.value("destination", std::string())))
      return {1005, "provider destination escapes the runtime folder"};
  if (auto failed = write_whole(dir / "config.yaml", runtime.value("yaml", std::string())))
    return {1007, "could not write the runtime configuration: " + *failed};

  std::lock_guard lock(s->mu);
  // This must come before the lock attempts, since the core it ends is what holds these two locks
  // for the service.
  s->end_core_locked("displaced by a new start");
  auto mutex = platform::machine_lock::open_coordination_file(platform::machine_lock::mutex_path(s->options.lock_dirs));
  auto legacy = platform::machine_lock::open_coordination_file(platform::machine_lock::legacy_lock_path(s->options.lock_dirs));
  if (!mutex || !legacy) return {1009, "could not open the core-execution lock"};
  auto a = platform::machine_lock::try_lock_exclusive(mutex->get());
  // The second lock is tried only once the first is held. Otherwise the first result is copied, so
  // the test below refuses without touching the second.
  auto b = a && *a == platform::machine_lock::LockAttempt::Locked ? platform::machine_lock::try_lock_exclusive(legacy->get())
                                                                   : a;
  if (!a || !b || *a != platform::machine_lock::LockAttempt::Locked || *b != platform::machine_lock::LockAttempt::Locked)
    return {1010, "another Service or Sidecar owns core execution"};

  platform::process::Command command{core_path,
                                     {"-d", dir.string(), "-f", (dir / "config.yaml").string(), "-ext-ctl-pipe",
                                      owner_scope_key(owner.sid)}};
  // The core's socket goes into a folder of its own beside the service's: root's, and searchable by
  // the owner the descriptor names, whom the socket's mode and the core's peer check admit alone.
  command.env = {{"TOLVANE_RUNTIME_DIR", (s->options.pipe_dir / "cores").string()},
                 {"LISTEN_NAMEDPIPE_SDDL", "D:P(A;;GA;;;SY)(A;;GA;;;" + owner.sid + ")"}};
  // A core never outlives the service that runs it, however the service ends.
  command.die_with_parent = true;
  auto child = platform::process::Child::spawn(command);
  if (!child) return {1007, "could not start the core: " + child.error().full()};
  // The locks move into the state only after the spawn succeeded. On an earlier return the local
  // handles go out of scope and let them go.
  s->mutex_lock = std::move(*mutex);
  s->legacy_lock = std::move(*legacy);
  s->core = std::shared_ptr<platform::process::Child>(std::move(*child));
  s->core_pid = static_cast<std::uint32_t>(s->core->pid());
  s->core_started_at = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  s->logs.clear();
  s->desired_running = true;
  // Incremented before use, so the first start is generation 1 and each later one invalidates
  // sessions of the one before.
  generation = ++s->generation;
  s->desired_updated_at = s->core_started_at;
  runtime::spawn(collect_core_output(s, s->core));
  // Downloads run beside the core, so a slow server does not delay the reply to the start request.
  if (const json remote = runtime.value("remote_providers", json::array()); !remote.empty())
    std::thread(fetch_remote_providers, dir, remote).detach();
  return {};
}

// Lets a held reply wait for the stop signal under a time limit: it goes on when the hold time is
// over or the service stops, whichever comes first.
runtime::Task<bool> wait_stopping(StatePtr s) {
  auto stopping = s->stopping;
  co_await stopping->wait();
  co_return stopping->take().value_or(true);
}

}  // namespace

runtime::Task<transport::Reply> StandinService::handle(transport::Request request, std::shared_ptr<transport::Peer> peer) {
  auto s = state_;
  const std::string path(request.path());
  if (s->options.request_log) {
    json headers = json::array();
    for (const auto& f : request.fields) headers.push_back({f.name, f.value});
    json line = {{"method", request.method}, {"path", path}, {"headers", headers}, {"body", request.body}};
    std::ofstream(*s->options.request_log, std::ios::app) << line.dump() << "\n";
  }
  // Read anew for each request, so a test can change the behaviour between two requests without a
  // restart.
  json knobs = read_json_file(s->options.knobs_file);
  // A service that goes away after reading the request: the connection closes with no answer.
  if (knobs.contains("hang_up") && std::find(knobs["hang_up"].begin(), knobs["hang_up"].end(), path) != knobs["hang_up"].end())
    co_return transport::Reply::hang_up();
  // The first N requests to a path since the knobs last changed get a reply that is no envelope at
  // all (an answer lost on the way), the later ones their answer.
  if (knobs.contains("fail_first") && knobs["fail_first"].contains(path)) {
    std::uint64_t seen;
    {
      std::lock_guard lock(s->mu);
      // The file's content identifies the knobs, so any change to it, even to an unrelated knob,
      // starts the counts again.
      if (std::string now = knobs.dump(); now != s->knobs_seen) {
        s->knobs_seen = std::move(now);
        s->answered.clear();
      }
      // The count before this request is what is compared: with N = 2 the first two requests see 0
      // and 1 and fail, and the third sees 2 and goes on.
      seen = s->answered[path]++;
    }
    if (seen < knobs["fail_first"][path].get<std::uint64_t>()) co_return respond(200, "not an answer");
  }
  // From the request after the first N to a path since the knobs last changed on, that path answers
  // the given code: a session that ends part way through a run of requests.
  if (knobs.contains("code_after") && knobs["code_after"].contains(path)) {
    const json& rule = knobs["code_after"][path];
    std::uint64_t seen;
    {
      std::lock_guard lock(s->mu);
      if (std::string now = knobs.dump(); now != s->knobs_seen) {
        s->knobs_seen = std::move(now);
        s->answered.clear();
      }
      // The prefix keeps this count apart from the one for fail_first, so a path can use both
      // knobs. With "after" set to 2, the first two requests go on and the third gets the code.
      seen = s->answered["after " + path]++;
    }
    if (seen >= rule.value("after", std::uint64_t(0)))
      co_return respond(200, json{{"code", rule.value("code", 1008)}, {"message", "code_after knob"}}.dump());
  }
  if (knobs.contains("hold_ms") && knobs["hold_ms"].contains(path)) {
    auto hold = runtime::timeout(std::chrono::milliseconds(knobs["hold_ms"][path].get<int>()), wait_stopping(s));
    (void)co_await std::move(hold);
  }
  unsigned status = 200;
  if (knobs.contains("http_status") && knobs["http_status"].contains(path)) status = knobs["http_status"][path].get<unsigned>();
  // A fixed body goes out as it stands, before any endpoint code or owner check runs, so it can
  // also be text that is no JSON.
  if (knobs.contains("bodies") && knobs["bodies"].contains(path)) co_return respond(status, knobs["bodies"][path].get<std::string>());
  // Captures the knobs, path and status by reference; it is used only within this coroutine, whose
  // frame keeps them alive.
  auto answer = [&](std::uint16_t code, std::string message, std::optional<json> data = std::nullopt) {
    return respond(status, envelope(knobs, path, code, std::move(message), std::move(data)));
  };

  if (path == "/magic") co_return respond(status, "");
  if (path == "/version") co_return answer(0, "", protocol_info(knobs));
  if (path == "/installation") {
    bool busy;
    {
      std::lock_guard lock(s->mu);
      busy = s->session.has_value() && s->core != nullptr;
    }
    // The knob replaces the real state in the reply only and does not affect whether a core can
    // start.
    busy = knobs.value("core_busy", busy);
    json data = {{"service_sha256", std::string(64, '0')},
                 {"protocol", protocol_info(knobs)},
                 {"cores", inspect_cores(s, json::parse(request.body, nullptr, false))},
                 {"core_busy", busy}};
    co_return answer(0, "", data);
  }

  static const std::vector<std::string> kOwnerBound = {"/status", "/clash/logs", "/clash/log-snapshot", "/clash/start",
                                                       "/clash/stop", "/clash/stage-runtime", "/clash/runtime-file",
                                                       "/system-proxy", "/writer"};
  // Paths outside the list end here with a 404, before the body is parsed. A new owner endpoint
  // must be added to the list, or its branch below is never reached.
  if (std::find(kOwnerBound.begin(), kOwnerBound.end(), path) == kOwnerBound.end())
    co_return respond(404, json{{"code", 404}, {"message", "no such endpoint"}}.dump());
  // A body that does not parse gives a discarded value, which is no object, so authorise refuses
  // it with 1000.
  json body = json::parse(request.body, nullptr, false);
  Owner owner;
  if (auto refused = authorise(body, peer->native_handle(), owner)) co_return answer(refused->code, refused->message);
  const json payload = body.value("payload", json());

  if (path == "/status") {
    std::lock_guard lock(s->mu);
    std::string state = "Running";
    if (knobs.contains("status_sequence") && !knobs["status_sequence"].empty())
      state = knobs["status_sequence"][s->status_calls++ % knobs["status_sequence"].size()].get<std::string>();
    json data = {{"is_active", s->session.has_value() && s->core != nullptr},
                 {"service_state", state},
                 {"restart_count", s->restart_count},
                 {"desired_core_should_be_running", s->desired_running},
                 {"desired_generation", s->generation},
                 {"desired_updated_at", s->desired_updated_at}};
    if (s->session) data["active_generation"] = s->session->generation;
    if (s->core_pid != 0) {
      data["core_pid"] = s->core_pid;
      data["core_started_at"] = s->core_started_at;
    }
    // "status_core_pid" reports a core of this owner running under that pid, whatever runs.
    if (knobs.contains("status_core_pid")) {
      data["is_active"] = true;
      data["core_pid"] = knobs["status_core_pid"];
    }
    if (s->last_exit_reason) data["last_core_exit_reason"] = *s->last_exit_reason;
    co_return answer(0, "", data);
  }
  if (path == "/clash/start") {
    std::uint64_t generation = 0;
    auto started = start_core(s, owner, payload.is_object() ? payload : json::object(), generation);
    if (started.code != 0) co_return answer(started.code, started.message);
    {
      // start_core has released the mutex by now, so it is taken again here; holding it across
      // that call would deadlock, as std::mutex is not recursive.
      std::lock_guard lock(s->mu);
      s->session = Session{owner, generation, payload.value("proposed_session_token", std::string())};
    }
    co_return answer(0, "", json{{"session", {{"generation", generation}}}, {"proxy_outcome", {{"status", "not_requested"}}}});
  }

  // Status and start are answered above because they must work without a session. Everything below
  // needs the session that the latest start set up.
  bool session_ok;
  {
    std::lock_guard lock(s->mu);
    session_ok = session_matches(s, body, owner);
  }
  if (!session_ok) {
    // The same mismatch has two codes, depending on the endpoint: 1008 for stop and runtime-file,
    // 1002 for the others.
    std::uint16_t code = (path == "/clash/stop" || path == "/clash/runtime-file") ? 1008 : 1002;
    co_return answer(code, "owner session is not the active one");
  }
  if (path == "/clash/stop") {
    std::lock_guard lock(s->mu);
    s->end_core_locked("stopped by its owner");
    s->session.reset();
    s->desired_running = false;
    co_return answer(0, "");
  }
  if (path == "/clash/logs" || path == "/clash/log-snapshot") {
    std::lock_guard lock(s->mu);
    if (path == "/clash/logs") co_return answer(0, "", json(s->logs));
    // The log's bytes as hexadecimal text; the knob "odd_hex" drops its last digit.
    std::string text;
    for (const auto& l : s->logs) text += l + "\n";
    std::string digits = hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // An odd number of digits cannot be decoded into bytes, which gives the client a broken
    // snapshot to handle.
    if (knobs.value("odd_hex", false) && !digits.empty()) digits.pop_back();
    co_return answer(0, "", json(digits));
  }
  if (path == "/clash/stage-runtime") {
    auto dir = s->runtime_dir(owner.uid);
    // Overwrites the file the core was started with; the core itself is not told. A failed write
    // is not an error code but an outcome in a reply with code 0.
    if (auto failed = write_whole(dir / "config.yaml", payload.value("yaml", std::string())))
      co_return answer(0, "", json{{"outcome", "restart_required"},
                                   {"reason", {{"reason", "runtime_unwritable"}, {"detail", *failed}}}});
    if (knobs.value("stage", std::string("staged")) == "restart_required")
      co_return answer(0, "", json{{"outcome", "restart_required"}, {"reason", {{"reason", "core_restarted"}}}});
    co_return answer(0, "", json{{"outcome", "staged"}, {"config_path", (dir / "config.yaml").string()}});
  }
  if (path == "/clash/runtime-file") {
    std::string destination = payload.is_object() ? payload.value("destination", std::string()) : std::string();
    auto file = s->runtime_dir(owner.uid) / destination;
    std::error_code ec;
    // The destination is checked before the file system is asked. An empty, refused or missing
    // destination gives the same "absent", and a payload that is no object ends here too, since
    // its destination is empty.
    if (!safe_destination(destination) || !fs::is_regular_file(file, ec)) co_return answer(0, "", json{{"outcome", "absent"}});
    auto offset = payload.value("offset", std::uint64_t(0));
    // The client reads a file piece by piece: of 100000 bytes, offset 0 gives 65536 and offset
    // 65536 the remaining 34464. At offset 100000 the piece is empty while "len" still gives the
    // full size.
    auto chunk = knobs.value("chunk_size", std::uint64_t(65536));
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(chunk, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(chunk));
    // The last piece is usually shorter than the buffer, so the zero bytes that were not
    // overwritten are cut off before the text is encoded.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    auto mtime = fs::last_write_time(file, ec);
    // The file clock may count from an epoch of its own, so the time is converted to the system
    // clock before it is given in nanoseconds.
    auto mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count();
    co_return answer(0, "", json{{"outcome", "chunk"},
                                 {"hex", hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())},
                                 {"len", fs::file_size(file, ec)},
                                 {"mtime_ns", static_cast<std::uint64_t>(mtime_ns)}});
  }
  if (path == "/system-proxy") co_return answer(0, "", json{{"status", "applied"}});
  co_return answer(0, "");  // "/writer": recorded in the request log
}

}  // namespace tolvane::peers::service
