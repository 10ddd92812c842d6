#include "src/utils/webdav/dav-client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "libs/base/ascii.h"
#include "libs/base/space.h"
#include "libs/runtime/sleep.h"
#include "libs/curl/curl-reactor.h"
#include "src/utils/network/download.h"

namespace tolvane::utils::webdav {

namespace {

std::string basic_authorization(const WebDavConfig& config) {
  std::string plain = config.username + ":" + config.password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// Scheme, host and port of an absolute address, the port filled in from the scheme; none for an
// address curl cannot read.
std::optional<std::string> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = ascii_lower(scheme) + "://" + ascii_lower(host) + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// One hop of a request: the handle and everything its options point into. It lives as long as
// the reactor holds the handle.
struct Hop {
  Hop() = default;
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string method;
  std::shared_ptr<const std::string> body;
  std::string reply;
  std::uint64_t max_reply = kMaxReplyBytes;
  bool over_limit = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->reply.size() + size * n > hop->max_reply) {
    hop->over_limit = true;
    return 0;
  }
  hop->reply.append(data, size * n);
  return size * n;
}

Result<std::shared_ptr<Hop>> prepare_hop(std::string url, std::string method,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::shared_ptr<const std::string> body,
                                         const std::optional<std::string>& authorization) {
  auto hop = std::make_shared<Hop>();
  hop->easy = curl_easy_init();
  if (!hop->easy) return fail("failed to create the WebDAV client's HTTP handle");
  hop->url = std::move(url);
  hop->method = std::move(method);
  if (hop->method == "GET") hop->max_reply = kMaxGetBodyBytes;
  hop->body = std::move(body);
  std::vector<std::string> lines;
  for (const auto& [k, v] : headers) lines.push_back(k + ": " + v);
  if (authorization) lines.push_back("Authorization: " + *authorization);
  // No "Expect: 100-continue" round trip before a body.
  lines.push_back("Expect:");
  for (const auto& line : lines) {
    if (line.find_first_of("\r\n") != std::string::npos) return fail("a WebDAV request header holds a line break");
    curl_slist* grown = curl_slist_append(hop->headers, line.c_str());
    if (!grown) return fail("failed to add a request header to the WebDAV client");
    hop->headers = grown;
  }
  CURL* e = hop->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, hop->url.c_str());
  if (hop->method == "GET") set(CURLOPT_HTTPGET, 1L);
  else set(CURLOPT_CUSTOMREQUEST, hop->method.c_str());
  if (hop->body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop->body->size()));
    set(CURLOPT_POSTFIELDS, hop->body->data());
  }
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_HTTPHEADER, hop->headers);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, hop->errbuf);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, hop.get());
  if (rc != CURLE_OK) return fail(std::string("failed to set up the WebDAV request: ") + curl_easy_strerror(rc));
  return hop;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string reason(long status) {
  return std::string(network::reason_phrase(static_cast<unsigned>(status)));
}

// An element's name without its prefix: replies name the DAV elements with any prefix.
std::string_view local_name(pugi::xml_node node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(pugi::xml_node node, std::string_view local) {
  for (pugi::xml_node c : node.children())
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  return {};
}

// The first element below `node` in document order with that local name. The walk keeps no stack
// of its own and makes no recursive call, so a reply nested a hundred thousand levels deep costs
// time in proportion to its size and nothing more.
pugi::xml_node descendant_named(pugi::xml_node node, std::string_view local) {
  pugi::xml_node at = node.first_child();
  while (at && at != node) {
    if (at.type() == pugi::node_element && local_name(at) == local) return at;
    if (at.type() == pugi::node_element && at.first_child()) {
      at = at.first_child();
      continue;
    }
    while (at && at != node && !at.next_sibling()) at = at.parent();
    if (!at || at == node) break;
    at = at.next_sibling();
  }
  return {};
}

}  // namespace

std::chrono::seconds request_timeout(WebDavOperation operation) {
  return static_cast<std::uint8_t>(operation) < 2 ? std::chrono::seconds(300) : std::chrono::seconds(30);
}

WebDavConfig make_config(std::string_view url, std::string username, std::string password) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return WebDavConfig{std::string(url), std::move(username), std::move(password)};
}

std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

std::string entries_json(const std::vector<WebDavFileEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["href"] = e.href;
    o["last_modified"] = e.last_modified;
    o["content_length"] = e.content_length;
    o["content_type"] = e.content_type;
    o["tag"] = e.tag ? nlohmann::ordered_json(*e.tag) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(o));
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> http_date_to_rfc3339(std::string_view date) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string text = std::string(trim_ascii_space(date));
  char weekday[8] = {0}, month[8] = {0}, zone[8] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %7s", weekday, &day, month, &year, &hour, &minute, &second,
                  zone) != 8)
    return fail(fmt::format("invalid HTTP date \"{}\"", text));
  int mon = -1;
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == month) mon = i;
  long offset = 0;
  std::string_view z = zone;
  if (z == "GMT" || z == "UTC" || z == "Z") {
    offset = 0;
  } else if (z.size() == 5 && (z[0] == '+' || z[0] == '-') &&
             std::all_of(z.begin() + 1, z.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    offset = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 + ((z[3] - '0') * 10 + (z[4] - '0')) * 60;
    if (z[0] == '-') offset = -offset;
  } else {
    mon = -1;
  }
  if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970)
    return fail(fmt::format("invalid HTTP date \"{}\"", text));
  std::tm tm{};
  tm.tm_year = year - 1900, tm.tm_mon = mon, tm.tm_mday = day;
  tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second;
  std::time_t t = timegm(&tm) - offset;
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Result<std::vector<WebDavFileEntry>> parse_multistatus(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return fail(fmt::format("failed to read the WebDAV listing: {}", parsed.description()));
  pugi::xml_node root = child_named(doc, "multistatus");
  if (!root) return fail("failed to read the WebDAV listing: no multistatus element");
  std::vector<WebDavFileEntry> out;
  for (pugi::xml_node response : root.children()) {
    if (response.type() != pugi::node_element || local_name(response) != "response") continue;
    WebDavFileEntry entry;
    entry.href = std::string(trim_ascii_space(child_named(response, "href").text().as_string()));
    bool collection = false;
    std::optional<std::string> modified;
    // Properties from every propstat that reports success (or reports no status at all).
    for (pugi::xml_node propstat : response.children()) {
      if (propstat.type() != pugi::node_element || local_name(propstat) != "propstat") continue;
      auto status = child_named(propstat, "status");
      if (status && std::string_view(status.text().as_string()).find(" 2") == std::string_view::npos) continue;
      pugi::xml_node prop = child_named(propstat, "prop");
      if (auto rt = child_named(prop, "resourcetype"); rt && child_named(rt, "collection")) collection = true;
      if (auto lm = child_named(prop, "getlastmodified")) modified = std::string(trim_ascii_space(lm.text().as_string()));
      if (auto cl = child_named(prop, "getcontentlength")) entry.content_length = cl.text().as_llong();
      if (auto ct = child_named(prop, "getcontenttype")) entry.content_type = std::string(trim_ascii_space(ct.text().as_string()));
      if (auto et = child_named(prop, "getetag")) entry.tag = std::string(trim_ascii_space(et.text().as_string()));
    }
    if (collection) continue;
    if (!modified) return fail(fmt::format("failed to read the WebDAV listing: {} has no getlastmodified", entry.href));
    auto date = http_date_to_rfc3339(*modified);
    if (!date) return fail(std::move(date).error().context("failed to read the WebDAV listing"));
    entry.last_modified = std::move(*date);
    out.push_back(std::move(entry));
  }
  return out;
}

ServerRefusal read_refusal(long status, std::string_view body) {
  pugi::xml_document doc;
  if (doc.load_buffer(body.data(), body.size())) {
    auto exception = descendant_named(doc, "exception");
    auto message = descendant_named(doc, "message");
    if (exception && message)
      return ServerRefusal{status, std::string(trim_ascii_space(exception.text().as_string())), std::string(trim_ascii_space(message.text().as_string()))};
  }
  return ServerRefusal{status, "server exception and parse error", std::string(trim_ascii_space(body))};
}

Error refusal_error(const ServerRefusal& refusal) {
  return Error(fmt::format("WebDAV server answered {} {}: {}: {}", refusal.status, reason(refusal.status),
                           refusal.exception, refusal.message));
}

struct DavClient::State {
  WebDavConfig config;
  std::chrono::nanoseconds timeout;
  std::string authorization;
};

DavClient::DavClient(WebDavConfig config, std::chrono::nanoseconds timeout) {
  auto state = std::make_shared<State>();
  state->authorization = basic_authorization(config);
  state->config = std::move(config);
  state->timeout = timeout;
  state_ = std::move(state);
}

const WebDavConfig& DavClient::config() const { return state_->config; }

namespace {

// The chain of hops of one request, without its time limit.
runtime::Task<Result<DavReply>> follow_chain(std::string url, std::string method,
                                             std::vector<std::pair<std::string, std::string>> headers,
                                             std::shared_ptr<const std::string> body, std::string authorization) {
  const std::optional<std::string> home = origin_of(url);
  for (int addresses = 1;; ++addresses) {
    std::optional<std::string> auth;
    if (home && origin_of(url) == home) auth = authorization;
    auto hop = prepare_hop(url, method, headers, body, auth);
    if (!hop) co_return std::unexpected(std::move(hop).error());
    std::shared_ptr<Hop> held = std::move(*hop);
    auto op = curl::perform_on_reactor(held->easy, held);
    auto rc = co_await std::move(op);
    if (!rc) co_return std::unexpected(std::move(rc).error());
    if (held->over_limit)
      co_return fail(fmt::format("WebDAV request failed: the reply exceeded the {} byte limit", held->max_reply));
    if (*rc != CURLE_OK)
      co_return fail(fmt::format("WebDAV request failed: {}", held->errbuf[0] ? held->errbuf : curl_easy_strerror(*rc)));
    long status = 0;
    curl_easy_getinfo(held->easy, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(held->easy, CURLINFO_REDIRECT_URL, &next);
    if (!is_redirect(status) || !next) co_return DavReply{status, std::move(held->reply)};
    if (addresses >= kMaxChainAddresses) co_return fail(std::string(kTooManyRedirects));
    url = next;
    if (status == 301 || status == 302 || status == 303) {
      // As browsers do: the next address is fetched, not sent the body again.
      if (method != "HEAD") method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
    }
  }
}

}  // namespace

runtime::Task<Result<DavReply>> DavClient::send(std::string method, std::string path,
                                                std::vector<std::pair<std::string, std::string>> headers,
                                                std::shared_ptr<const std::string> body) const {
  auto state = state_;
  auto chain = follow_chain(join_url(state->config.url, path), std::move(method), std::move(headers), std::move(body),
                            state->authorization);
  auto op = runtime::timeout(state->timeout, std::move(chain));
  co_return co_await std::move(op);
}

runtime::Task<Status> DavClient::mkcol(std::string path, std::optional<ServerRefusal>* refusal) const {
  auto op = send("MKCOL", std::move(path), {});
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->status >= 200 && reply->status <= 299) co_return Status{};
  auto r = read_refusal(reply->status, reply->body);
  if (refusal) *refusal = r;
  co_return std::unexpected(refusal_error(r));
}

runtime::Task<Status> DavClient::put(std::string path, std::shared_ptr<const std::string> bytes) const {
  auto op = send("PUT", std::move(path), {{"content-type", "application/octet-stream"}}, std::move(bytes));
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->status >= 200 && reply->status <= 299) co_return Status{};
  co_return std::unexpected(refusal_error(read_refusal(reply->status, reply->body)));
}

runtime::Task<Result<std::string>> DavClient::get(std::string path) const {
  auto op = send("GET", std::move(path), {});
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(reply->body);
  co_return std::unexpected(refusal_error(read_refusal(reply->status, reply->body)));
}

runtime::Task<Status> DavClient::remove(std::string path) const {
  auto op = send("DELETE", std::move(path), {});
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->status >= 200 && reply->status <= 299) co_return Status{};
  co_return std::unexpected(refusal_error(read_refusal(reply->status, reply->body)));
}

runtime::Task<Result<std::vector<WebDavFileEntry>>> DavClient::list(std::string path) const {
  static const auto kAllprop = std::make_shared<const std::string>(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>");
  auto op = send("PROPFIND", std::move(path), {{"depth", "1"}, {"content-type", "text/xml; charset=\"utf-8\""}},
                 kAllprop);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->status < 200 || reply->status > 299)
    co_return fail(fmt::format("WebDAV listing failed with status {} {} (expected 207 Multi-Status)", reply->status,
                               reason(reply->status)));
  co_return parse_multistatus(reply->body);
}

}  // namespace tolvane::utils::webdav
