/*
 * Reads the updater configuration, asks the release endpoints for a newer version, downloads its
 * package and verifies the signature. UpdaterFacility fills in missing settings and shares them
 * with its builders, and build() turns them into an Updater. The update a check offers carries the
 * same ReleaseHandling as that Updater, so downloading and verifying need nothing but the update
 * itself. Checks and downloads both run through perform(), a single libcurl GET on the reactor
 * whose callbacks write into an Exchange. A download hands out its bytes after verify_package has
 * accepted them.
 */
#include "platform/updater/updater.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/curl/curl-reactor.h"
#include "libs/http-status/reason-phrase.h"
#include "libs/minisign/minisign.h"
#include "libs/runtime/task.h"
#include "libs/semver/semver.h"
#include "platform/updater/install.h"

namespace tolvane::platform::updater {

namespace {

using Json = nlohmann::json;

// An absent key and a null both mean off. Another type is an error, so "yes" or 1 cannot pass
// silently for either setting.
Result<bool> switch_of(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(fmt::format("invalid type: `{}` must be true or false", key));
  return it->get<bool>();
}

// ---- one GET on libcurl ----

// What the server may send: the check's reply is a short JSON record, the package an installer.
constexpr std::uint64_t kMaxCheckReplyBytes = std::uint64_t{1} << 20;
// 512 MiB, or 536870912 bytes. The body is gathered in memory, so this also bounds what one
// download can hold there.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;

// Describes one GET before curl is involved. The defaults suit a check; download() sets its own
// handler and size limit.
struct RequestPlan {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Borrowed, not owned: the caller keeps the ReleaseHandling alive until prepare() has read it, a
  // check through the Updater and a download through its own copy of the release.
  const ReleaseHandling* handling = nullptr;  // trust store and transport switches
  std::optional<std::string> proxy;
  // Wins over `proxy` when both are set.
  bool no_proxy = false;
  std::optional<std::chrono::seconds> timeout;
  bool stall_limit = false;  // a check: a reply that sends nothing for 60 s is dropped
  ChunkHandler on_chunk;     // set: stream the body, refuse a status outside 2xx before it
  std::uint64_t max_bytes = kMaxCheckReplyBytes;  // the body, counted as it arrives
};

// The status travels with the body because perform() refuses statuses outside 2xx just for
// streamed requests; a check judges them itself.
struct Reply {
  long status = 0;
  std::string body;
};

// Everything the handle's options and callbacks point into; the reactor keeps it until curl let go.
struct Exchange {
  Exchange() = default;
  // curl holds the addresses of this object and of errbuf, and the destructor frees the handle and
  // the list, so a copy would leave stale pointers and free twice.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    // The handle goes first because it still refers to the header list. Freeing a null list does
    // nothing, so a half-prepared Exchange can be destroyed as well.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ChunkHandler on_chunk;
  std::optional<std::string> content_length;  // of the header block being read
  bool started = false;
  std::optional<std::uint64_t> declared;
  long refused_status = 0;
  std::uint64_t max_bytes = 0;
  // Like refused_status, this records why a callback stopped the transfer; curl itself would
  // report just a write error.
  bool over_limit = false;
  std::string body;
};

// Plain visible text that reads as an unsigned decimal number, an optional "+" first.
std::optional<std::uint64_t> declared_length(std::optional<std::string> text) {
  // Nothing here is an error: a missing or unreadable length just means the progress handler is
  // told of no total.
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a last digit 5 gives
    // exactly UINT64_MAX and passes, while for 6 the bound drops to 1844674407370955160 and the
    // text is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// curl calls this once for each header line, and the data has no terminating null, hence the view
// with an explicit length.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Without the reset, the length of a redirect's own body could be reported as the size of the
  // package that follows it.
  if (line.starts_with("HTTP/")) x->content_length.reset();  // a new block: a redirect or the answer
  auto colon = line.find(':');
  if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "content-length")) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    x->content_length = std::string(v);
  }
  // A smaller count would make curl abort the transfer, so lines of no interest are acknowledged
  // too.
  return size * n;
}

// Called for each piece of the body as it arrives; a return value other than the piece's length
// stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  // Checked before appending, so the body does not grow past the limit. A body of exactly 1048576
  // bytes passes a check's limit, and one more byte stops it.
  if (x->body.size() + len > x->max_bytes) {
    x->over_limit = true;
    return 0;
  }
  if (!x->on_chunk) {
    x->body.append(data, len);
    return len;
  }
  // The status is looked at once, with the first piece of a streamed body, so an error page is
  // neither stored nor reported as progress.
  if (!x->started) {
    long status = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      x->refused_status = status;
      return 0;
    }
    x->started = true;
    x->declared = declared_length(x->content_length);
  }
  // Streamed bodies are gathered as well, because the signature is verified over the whole
  // package.
  x->body.append(data, len);
  x->on_chunk(len, x->declared);
  return len;
}

// Chains option calls and remembers the first failure; later calls are then skipped, so one test
// of ok() at the end covers the chain.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class V>
  Options& set(CURLoption option, V value) {
    // curl_easy_setopt is variadic, so the argument's type must be exactly what the option reads.
    // That is why numbers are passed as 1L and not 1.
    if (ok_ && curl_easy_setopt(easy_, option, value) != CURLE_OK) ok_ = false;
    return *this;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  CURL* easy_;
  bool ok_ = true;
};

// Builds a configured handle inside an Exchange. On failure the shared pointer releases whatever
// was already made.
Result<std::shared_ptr<Exchange>> prepare(const RequestPlan& plan) {
  // A function-local static runs the global initialisation once, even with several threads
  // arriving together. Its result is kept, so a failure is reported again for later requests.
  static const bool global = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!global) return fail("the HTTP library could not be initialised");
  auto x = std::make_shared<Exchange>();
  x->easy = curl_easy_init();
  if (!x->easy) return fail("failed to create the HTTP client");
  x->on_chunk = plan.on_chunk;
  x->max_bytes = plan.max_bytes;
  for (const auto& [k, v] : plan.headers) {
    // On failure the append returns null and leaves the old list intact. Assigning header_list
    // after the test keeps that list reachable for the destructor.
    auto* grown = curl_slist_append(x->header_list, (k + ": " + v).c_str());
    if (!grown) return fail("failed to add a request header");
    x->header_list = grown;
  }
  const UpdaterConfig& cfg = plan.handling->config;
  // The same list governs redirects, so with the default setting an https address cannot lead to a
  // plain http one.
  const char* protocols = cfg.insecure_transport ? "http,https" : "https";
  Options o(x->easy);
  // curl copies string options such as the URL and the temporary user agent, but not the header
  // list, the error buffer or the callback data, which therefore live in the Exchange. Clearing
  // the CA path leaves the given CA file as the configured source of trust. Accepting invalid
  // certificates also turns off the host name check.
  o.set(CURLOPT_URL, plan.url.c_str())
      .set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_ERRORBUFFER, x->errbuf)
      .set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str())
      .set(CURLOPT_HTTPHEADER, x->header_list)
      .set(CURLOPT_PROTOCOLS_STR, protocols)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, protocols)
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, 10L)
      .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      .set(CURLOPT_CAINFO, plan.handling->ca_file.c_str())
      .set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))
      .set(CURLOPT_SSL_VERIFYPEER, cfg.accept_invalid_certs ? 0L : 1L)
      .set(CURLOPT_SSL_VERIFYHOST, cfg.accept_invalid_hostnames || cfg.accept_invalid_certs ? 0L : 2L)
      // No proxy from the environment: only one the release names.
      .set(CURLOPT_PROXY, plan.proxy && !plan.no_proxy ? plan.proxy->c_str() : "")
      .set(CURLOPT_CONNECTTIMEOUT, 30L)
      .set(CURLOPT_FORBID_REUSE, 1L)
      .set(CURLOPT_HEADERFUNCTION, on_header)
      .set(CURLOPT_HEADERDATA, x.get())
      .set(CURLOPT_WRITEFUNCTION, on_body)
      .set(CURLOPT_WRITEDATA, x.get());
  // Fewer than one byte per second on average for 60 seconds ends the request, while a slow but
  // steady reply may go on.
  if (plan.stall_limit) o.set(CURLOPT_LOW_SPEED_LIMIT, 1L).set(CURLOPT_LOW_SPEED_TIME, 60L);
  // Bounds the whole transfer, connecting included. curl takes 0 to mean no limit.
  if (plan.timeout) o.set(CURLOPT_TIMEOUT, static_cast<long>(plan.timeout->count()));
  if (!o.ok()) return fail("failed to set up the HTTP client");
  return x;
}

// The plan is taken by value so that it lives in the coroutine frame across the wait; its URL is
// still needed for the error messages.
runtime::Task<Result<Reply>> perform(RequestPlan plan) {
  auto x = prepare(plan);
  if (!x) co_return std::unexpected(std::move(x.error()));
  // One reference stays here to read the outcome, and another goes to the reactor with the handle.
  auto held = *x;
  auto op = curl::perform_on_reactor(held->easy, held);
  auto rc = co_await std::move(op);
  // This error comes from the reactor. A transfer that failed within curl arrives as a code in *rc
  // instead.
  if (!rc) co_return std::unexpected(std::move(rc.error()));
  // The callbacks' own reasons are tested before *rc, since a stop by a callback also sets *rc and
  // would otherwise appear as an unexplained write error.
  if (held->over_limit)
    co_return fail(fmt::format("error reading the response for url ({}): it exceeded the {} byte limit", plan.url,
                               plan.max_bytes));
  if (held->refused_status != 0)
    co_return fail(fmt::format("Download request failed with status: {} {}", held->refused_status,
                               http_status::reason_phrase(static_cast<unsigned>(held->refused_status))));
  // errbuf often holds more detail than the code's general text, which is used when curl left the
  // buffer empty.
  if (*rc != CURLE_OK)
    co_return fail(fmt::format("error sending request for url ({}): {}", plan.url,
                               held->errbuf[0] ? held->errbuf : curl_easy_strerror(*rc)));
  Reply reply;
  curl_easy_getinfo(held->easy, CURLINFO_RESPONSE_CODE, &reply.status);
  // on_body does not run for an answer without a body, so a bare 404 to a download is caught here
  // instead.
  if (plan.on_chunk && (reply.status < 200 || reply.status > 299))
    co_return fail(fmt::format("Download request failed with status: {} {}", reply.status,
                               http_status::reason_phrase(static_cast<unsigned>(reply.status))));
  reply.body = std::move(held->body);
  co_return reply;
}

// ---- the answer ----

std::string percent_encode_version(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // A bare "+" in a query is commonly decoded as a blank, so "2.0.2+7" becomes "2.0.2%2B7".
    // Apart from "+" and control bytes, characters pass through as they are.
    if (u < 0x20 || u == 0x7F || c == '+') out += fmt::format("%{:02X}", u);
    else out += c;
  }
  return out;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a value that contains the placeholder is not
  // expanded again. `what` must not be empty, as an empty text matches everywhere.
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// RFC 3339: a full date, "T" (or "t", or a blank), a full time with optional fraction, and "Z" or
// an offset.
bool is_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // std::stoi throws on text that is not a number, so this is called just on positions that
  // digits() has already accepted.
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  // The length is tested before the separators are indexed. The shortest valid text,
  // "2025-03-04T05:06:07Z", has 20 characters.
  if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2)) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(11, 2) || s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2)) return false;
  // The seconds may read 60, which RFC 3339 allows for a leap second.
  if (num(5, 2) < 1 || num(5, 2) > 12 || num(8, 2) < 1 || num(8, 2) > 31 || num(11, 2) > 23 || num(14, 2) > 59 ||
      num(17, 2) > 60)
    return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    // At least one digit must follow the point. For "2025-03-04T05:06:07.5+08:00" the position
    // moves from 19 to 21 and leaves "+08:00" as the zone.
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") return true;
  // The exact size of six refuses trailing text and makes the fixed positions valid.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(at + 1, 2) && zone[3] == ':' &&
         digits(at + 4, 2) && num(at + 1, 2) <= 23 && num(at + 4, 2) <= 59;
}

std::string without_leading_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

// In order of preference: the key that names the installer kind is tried before the general one.
constexpr const char* kPlatformKeys[] = {"windows-x86_64-nsis", "windows-x86_64"};

}  // namespace

// Turns the JSON entry into typed settings and stops at the first unusable value. Unknown keys are
// ignored, and an empty endpoint list is accepted here because build() refuses it.
Result<UpdaterConfig> UpdaterConfig::from_json(const Json& entry) {
  if (!entry.is_object()) return fail("invalid type: the updater configuration must be an object");
  UpdaterConfig c;
  if (auto it = entry.find("endpoints"); it != entry.end() && !it->is_null()) {
    if (!it->is_array()) return fail("invalid type: `endpoints` must be a list of URLs");
    for (const auto& e : *it) {
      if (!e.is_string()) return fail("invalid type: `endpoints` must be a list of URLs");
      c.endpoints.push_back(e.get<std::string>());
    }
  }
  auto key = entry.find("pubkey");
  if (key == entry.end()) return fail("missing field `pubkey`");
  if (!key->is_string()) return fail("invalid type: `pubkey` must be a string");
  // Taken as text; whether it decodes as a key shows when a package is verified.
  c.pubkey = key->get<std::string>();
  if (auto w = entry.find("windows"); w != entry.end() && !w->is_null()) {
    if (!w->is_object()) return fail("invalid type: `windows` must be an object");
    if (auto m = w->find("installMode"); m != w->end()) {
      // A null is refused here, unlike for `installerArgs`, where it counts as absent.
      if (!m->is_string() || (*m != "passive" && *m != "quiet" && *m != "basicUi"))
        return fail("invalid value: `installMode` must be passive, quiet or basicUi");
      c.install_mode = m->get<std::string>();
    }
    if (auto a = w->find("installerArgs"); a != w->end() && !a->is_null()) {
      if (!a->is_array()) return fail("invalid type: `installerArgs` must be a list of strings");
      for (const auto& e : *a) {
        if (!e.is_string()) return fail("invalid type: `installerArgs` must be a list of strings");
        c.installer_args.push_back(e.get<std::string>());
      }
    }
  }
  c.insecure_transport = TVN_TRY(switch_of(entry, "dangerousInsecureTransportProtocol"));
  c.accept_invalid_certs = TVN_TRY(switch_of(entry, "dangerousAcceptInvalidCerts"));
  c.accept_invalid_hostnames = TVN_TRY(switch_of(entry, "dangerousAcceptInvalidHostnames"));
  c.require_signed_version = TVN_TRY(switch_of(entry, "requireSignedVersion"));
  c.allow_downgrades = TVN_TRY(switch_of(entry, "allowDowngrades"));
  return c;
}

std::string endpoint_url(std::string endpoint, std::string_view running_version) {
  const std::pair<std::string_view, std::string> vars[] = {
      {"current_version", percent_encode_version(running_version)},
      {"target", "windows"},
      {"arch", "x86_64"},
      {"bundle_type", "nsis"},
  };
  // The percent-encoded spelling is filled first, then the plain one. It matches upper-case hex
  // digits, as in %7B%7Btarget%7D%7D.
  for (const auto& [name, value] : vars) replace_all(endpoint, fmt::format("%7B%7B{}%7D%7D", name), value);
  // fmt writes a doubled brace as a single one, so this format yields {{target}} for the name
  // "target".
  for (const auto& [name, value] : vars) replace_all(endpoint, fmt::format("{{{{{}}}}}", name), value);
  return endpoint;
}

Result<AvailableUpdate> read_release_answer(const Json& answer) {
  if (!answer.is_object()) return fail("the updater response is not a JSON object");
  AvailableUpdate r;
  auto version = answer.find("version");
  if (version == answer.end() || !version->is_string()) return fail("the `version` field was not set on the updater response");
  // The version is parsed and written out again, so "v2.0.3" is stored as "2.0.3" and later
  // comparisons work on one spelling.
  auto parsed = semver::parse(without_leading_v(version->get<std::string>()));
  if (!parsed) return fail(fmt::format("invalid value for `version`: {}", parsed.error().message()));
  r.version = semver::to_string(*parsed);
  // Notes of another type are dropped without an error, as they do not affect the update; a
  // malformed date is refused.
  if (auto n = answer.find("notes"); n != answer.end() && n->is_string()) r.notes = n->get<std::string>();
  if (auto d = answer.find("pub_date"); d != answer.end() && !d->is_null()) {
    if (!d->is_string()) return fail("invalid value for `pub_date`: expected an RFC 3339 date and time");
    if (!is_rfc3339(d->get<std::string>()))
      return fail(fmt::format("invalid value for `pub_date`: {} is not an RFC 3339 date and time", d->get<std::string>()));
    r.pub_date = d->get<std::string>();
  }
  auto text_field = [](const Json& o, const char* key) -> Result<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return fail(fmt::format("the `{}` field was not set on the updater response", key));
    return it->get<std::string>();
  };
  // Once `platforms` is present it decides alone: if neither key is found the answer is refused,
  // even when a flat `url` stands beside it.
  if (auto p = answer.find("platforms"); p != answer.end() && !p->is_null()) {
    if (!p->is_object()) return fail("invalid value for `platforms`: expected an object");
    const Json* entry = nullptr;
    for (const char* key : kPlatformKeys)
      if (auto it = p->find(key); it != p->end()) {
        entry = &*it;
        break;
      }
    if (!entry)
      return fail(fmt::format("none of the platform keys [{}] is in the `platforms` object of the updater response",
                              fmt::join(kPlatformKeys, ", ")));
    r.download_url = TVN_TRY(text_field(*entry, "url"));
    r.signature = TVN_TRY(text_field(*entry, "signature"));
  } else {
    r.download_url = TVN_TRY(text_field(answer, "url"));
    r.signature = TVN_TRY(text_field(answer, "signature"));
  }
  r.raw_json = answer;
  return r;
}

// Fills what the caller left empty with the defaults of the real program, which is how tests put
// in their own launcher, exit hook and folder.
UpdaterFacility::UpdaterFacility(FacilitySettings settings) {
  if (settings.program_args.empty()) settings.program_args = recorded_program_args();
  if (!settings.launcher) settings.launcher = default_launcher();
  if (!settings.exit_process) settings.exit_process = default_exit_process;
  if (settings.installer_dir.empty()) settings.installer_dir = default_installer_dir();
  // Shared as const, so builders hold the same settings without copying them and cannot change
  // them for one another.
  settings_ = std::make_shared<const FacilitySettings>(std::move(settings));
}

UpdaterBuilder UpdaterFacility::builder() const {
  UpdaterBuilder b;
  b.settings_ = settings_;
  return b;
}

UpdaterBuilder& UpdaterBuilder::installer_arg(std::string arg) {
  // Added after the arguments from the configuration when a check makes its release.
  installer_args_.push_back(std::move(arg));
  return *this;
}

Result<Updater> UpdaterBuilder::build() const {
  // The configuration is read on each build, so its errors appear here and not when the facility
  // is constructed.
  auto config = TVN_TRY(UpdaterConfig::from_json(settings_->config));
  if (config.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  // Collected in a shared object because an offered update keeps using it after the Updater is
  // gone.
  auto handling = std::make_shared<ReleaseHandling>();
  handling->config = std::move(config);
  handling->ca_file = settings_->ca_file;
  handling->app_name = settings_->app_name;
  handling->program_args = settings_->program_args;
  handling->installer_dir = settings_->installer_dir;
  handling->launcher = settings_->launcher;
  handling->before_exit = settings_->before_exit;
  handling->exit_process = settings_->exit_process;
  Updater u;
  u.handling_ = std::move(handling);
  u.running_version_ = settings_->running_version;
  u.version_rule_ = settings_->version_rule;
  u.installer_args_ = installer_args_;
  return u;
}

// Asks the endpoints in their listed order and stops at the first conclusive answer. The task
// reads members of this Updater throughout, so the Updater must outlive it.
runtime::Task<Result<std::optional<AvailableUpdate>>> Updater::check() const {
  // Holds the latest failure, replacing earlier ones, and is reported if no endpoint gives a
  // conclusive answer.
  std::optional<Error> remembered;
  for (const auto& endpoint : handling_->config.endpoints) {
    RequestPlan plan;
    plan.url = endpoint_url(endpoint, running_version_);
    plan.headers = {{"Accept", "application/json"}};
    plan.handling = handling_.get();
    plan.stall_limit = true;
    auto op = perform(std::move(plan));
    auto reply = co_await std::move(op);
    if (!reply) {
      remembered = std::move(reply.error());
      continue;
    }
    // Status 204 means there is no update and ends the check; the remaining endpoints are not
    // asked.
    if (reply->status == 204) co_return std::nullopt;
    // Such a status leaves no error behind. If each endpoint answers 500, the result is the
    // general kNoValidRelease message.
    if (reply->status < 200 || reply->status > 299) continue;
    auto json = Json::parse(reply->body, nullptr, false);
    if (json.is_discarded()) {
      remembered = Error("the updater response is not valid JSON");
      continue;
    }
    auto release = read_release_answer(json);
    if (!release) {
      remembered = std::move(release.error());
      continue;
    }
    release->current_version = running_version_;
    release->install_mode = handling_->config.install_mode;
    release->installer_args = handling_->config.installer_args;
    release->installer_args.insert(release->installer_args.end(), installer_args_.begin(), installer_args_.end());
    release->handling = handling_;
    bool offered = false;
    // A caller's rule replaces the comparison altogether. Without one, the announced version must
    // be strictly higher, and a running version that cannot be parsed yields no offer.
    if (version_rule_) {
      offered = version_rule_(running_version_, release->version);
    } else {
      auto running = semver::parse(without_leading_v(running_version_));
      auto announced = semver::parse(release->version);
      offered = running && announced && semver::compare(*announced, *running) > 0;
    }
    // A valid release that is not offered is also conclusive, so a later endpoint with a higher
    // version is not consulted.
    if (!offered) co_return std::nullopt;
    co_return std::optional<AvailableUpdate>(std::move(*release));
  }
  if (remembered) co_return std::unexpected(std::move(*remembered));
  co_return fail(std::string(kNoValidRelease));
}

// Checks the signature over the whole package first, then compares the version named in the
// signature's comment with the announced one.
Status verify_package(const AvailableUpdate& release, std::string_view bytes) {
  auto key = with_context(minisign::decode_public_key(release.handling->config.pubkey), "invalid updater public key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto sig = with_context(minisign::decode_signature(release.signature), "invalid update signature");
  if (!sig) return std::unexpected(std::move(sig.error()));
  auto comment = with_context(minisign::verify(*key, *sig, bytes), "the update package's signature does not verify");
  if (!comment) return std::unexpected(std::move(comment.error()));
  std::optional<std::string> signed_version;
  // Walks the comment's tab-separated fields. In "timestamp:1\tversion:2.0.3" the second field
  // matches and the text after its eight-character label, "2.0.3", is taken; the first such field
  // counts.
  for (std::string_view rest = *comment;;) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_version = std::string(field.substr(8));
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    // A signature without a version passes unless the configuration demands one.
    if (release.handling->config.require_signed_version)
      return fail("the update package's signature does not name the version it was signed for");
    return {};
  }
  const std::string a = without_leading_v(*signed_version), b = without_leading_v(release.version);
  auto sa = semver::parse(a), sb = semver::parse(b);
  // Parsed versions are compared where both parse, so "v2.0.3" equals "2.0.3". Otherwise the two
  // texts must be identical.
  const bool same = sa && sb ? *sa == *sb : *signed_version == release.version;
  if (!same)
    return fail(fmt::format("The update was signed for version {} but the update endpoint announced version {}. The "
                            "endpoint response may have been tampered with to force installing a different release.",
                            *signed_version, release.version));
  return {};
}

// The release is taken by value, and the copy in the coroutine frame keeps alive the handling that
// the plan points to.
runtime::Task<Result<std::string>> download(AvailableUpdate release, ChunkHandler on_chunk,
                                            std::function<void()> on_finish) {
  RequestPlan plan;
  plan.url = release.download_url;
  plan.headers = release.headers;
  bool has_accept = false;
  // Header names are case-insensitive, so an "accept" from the caller suppresses the default
  // instead of being sent twice.
  for (const auto& [k, v] : plan.headers) has_accept = has_accept || ascii_iequals(k, "accept");
  if (!has_accept) plan.headers.emplace_back("Accept", "application/octet-stream");
  plan.handling = release.handling.get();
  plan.proxy = release.proxy;
  plan.no_proxy = release.no_proxy;
  plan.timeout = release.timeout;
  // A handler is installed even when the caller gives none, because its presence makes perform()
  // refuse statuses outside 2xx; otherwise an error page would be handed on as a package.
  plan.on_chunk = on_chunk ? std::move(on_chunk) : ChunkHandler([](std::size_t, std::optional<std::uint64_t>) {});
  plan.max_bytes = kMaxPackageBytes;
  auto op = perform(std::move(plan));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Signals the end of the transfer, before verification: a caller may see this and still receive
  // an error.
  if (on_finish) on_finish();
  if (auto ok = verify_package(release, reply->body); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::move(reply->body);
}

}  // namespace tolvane::platform::updater
