/*
 * Assembles controller requests and hands them to the HTTP client. The build function turns a
 * settings snapshot, a method and a path into an exchange; the chained setters then change that
 * exchange in place, and sending passes a copy to the client and rewraps its failure. Names and
 * query values must be encoded before they reach the URL: the query setter does so itself, while a
 * path is inserted as given apart from its leading slashes.
 */
#include "core-controller/client/controller-request.h"

#include <fmt/format.h>

#include "core-controller/client/client-log.h"
#include "core-controller/client/mihomo-error.h"

namespace tolvane::core_controller {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Taking the byte as unsigned keeps both table indexes within 0 to 15, for bytes above 127 as
// well: a slash, 0x2F, becomes %2F.
void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Allows tab and everything from space up except DEL. Refusing carriage return and line feed keeps
// a secret from ending its header line early.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c != 127))) return false;
  return true;
}

}  // namespace

// Even a hyphen is escaped: "a-b 1" becomes a%2Db%201. A byte grows to at most three, hence the
// reservation.
std::string encode_path_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() * 3);
  for (unsigned char c : name) {
    if (ascii_alnum(c))
      out += static_cast<char>(c);
    else
      percent(out, c);
  }
  return out;
}

// A space becomes a plus, so a literal plus has to be escaped as %2B to stay distinct.
std::string form_urlencode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      percent(out, c);
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it; "//proxies" gives
// "proxies", and "/" gives an empty view.
std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

ControllerRequest& ControllerRequest::query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [key, value] : pairs) {
    // The first pair opens the query and later ones extend it, also across calls or when the path
    // already had one.
    exchange_.url += exchange_.url.find('?') == std::string::npos ? '?' : '&';
    exchange_.url += form_urlencode(key);
    exchange_.url += '=';
    exchange_.url += form_urlencode(value);
  }
  return *this;
}

ControllerRequest& ControllerRequest::json_body(std::string body) {
  exchange_.body = std::move(body);
  return *this;
}

ControllerRequest& ControllerRequest::reply_limit(std::uint64_t bytes) {
  exchange_.reply_limit = bytes;
  return *this;
}

ControllerRequest& ControllerRequest::timeout(std::chrono::nanoseconds limit) {
  exchange_.timeout = limit;
  return *this;
}

// The exchange is copied, not moved, so the same request can be sent again.
runtime::Task<Result<ControllerReply>> ControllerRequest::send() const {
  auto op = client_->send(exchange_);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(http_client_error(std::move(reply).error()));
  co_return reply;
}

Result<ControllerRequest> build_controller_request(const MihomoSettings& settings, std::string_view method,
                                                   std::string_view path) {
  std::string_view stripped = strip_leading_slashes(path);
  HttpExchange ex;
  if (settings.protocol == Protocol::Http) {
    if (!settings.external_host) return fail(missing_path_parameter("external_host"));
    ex.url = fmt::format("http://{}:{}/{}", *settings.external_host,
                         settings.external_port.value_or(kDefaultControllerPort), stripped);
  } else {
    // The host is only a placeholder that makes the URL parse; the client connects to its socket
    // path.
    ex.url = fmt::format("http://localhost/{}", stripped);
  }
  ex.headers.emplace_back("Host", "localhost");
  ex.headers.emplace_back("Content-Type", "application/json");
  // The secret is sent over TCP only.
  if (settings.protocol == Protocol::Http && settings.secret) {
    std::string value = "Bearer " + *settings.secret;
    if (!header_value_ok(value)) return fail(invalid_header_value());
    ex.headers.emplace_back("Authorization", std::move(value));
  }
  // The comparison is case-sensitive, so "get" is refused.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH") {
    CLIENT_LOG(logging::Level::Error, kClientLogTarget, "method not supported: {}", method);
    return fail(method_not_supported(method));
  }
  ex.method = std::string(method);
  ex.timeout = settings.timeout;
  return ControllerRequest(settings.client, std::move(ex));
}

}  // namespace tolvane::core_controller
