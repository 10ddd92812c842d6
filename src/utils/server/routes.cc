/*
 * Turns a request's target and token header into a `RouteMatch`, and a match into the status, body
 * and content type to send back. `match_route` is synchronous and looks at neither flags nor
 * services; `answer_route` is a coroutine that reads the flags when it runs, so a matched route
 * can still answer 503. A deep link is decoded during matching, travels inside the match and is
 * moved into a spawned task. Hand-over work holds its own share of the services and can outlast
 * the answer.
 */
#include "src/utils/server/routes.h"

#include <algorithm>

#include "libs/base/utf8.h"
#include "libs/runtime/task.h"
#include "src/utils/server/route-services.h"
#include "src/utils/text/percent.h"

namespace tolvane::utils::server {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

bool valid_header_value(std::string_view v) {
  // An empty value passes and goes on to the token comparison; bytes from 0x80 up fail the upper
  // bound.
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Splits a request target into its path and query; an absolute-form target loses its scheme and
// authority first.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      auto slash = target.find_first_of("/?", scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Exactly the segments "commands" and `name`, with at most one slash after the second.
bool path_is(std::string_view path, std::string_view name) {
  constexpr std::string_view kPrefix = "/commands/";
  if (!path.starts_with(kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  if (!path.starts_with(name)) return false;
  path.remove_prefix(name.size());
  return path.empty() || path == "/";
}

// Plus signs made spaces first, so an escaped "%2B" stays a plus; a malformed escape stays as written.
std::string form_decode(std::string_view in) {
  std::string spaced(in);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return utf8_lossy(text::percent_decode_bytes(spaced));
}

RouteAnswer plain(unsigned status, std::string body) {
  return RouteAnswer{status, std::move(body), std::string(kPlainText)};
}

runtime::Task<RouteAnswer> serve_pac_script(std::shared_ptr<RouteServices> services, const RouteFlags& flags) {
  if (!flags.pac_endpoint_active.load()) co_return RouteAnswer{503, "PAC endpoint is inactive", std::nullopt};
  auto content_op = services->pac_file_content();
  auto content = co_await std::move(content_op);
  auto port_op = services->effective_mixed_port();
  auto port = co_await std::move(port_op);
  // Only an absent text falls back; an empty one is served as an empty script. The view into
  // `content` holds because that local lives until the body is built.
  co_return RouteAnswer{200, fill_pac_script(content ? *content : kDefaultPacScript, port),
                        "application/x-ns-proxy-autoconfig"};
}

// The scheme hand-over in a task of its own, holding the services while it runs.
runtime::Task<void> resolve_link(std::shared_ptr<RouteServices> services, std::string link) {
  auto op = services->resolve_deep_link(std::move(link));
  co_await std::move(op);
}

}  // namespace

// Split by hand rather than by Boost.URL: form reading keeps a malformed escape ("%zz") as written,
// while Boost.URL's query grammar refuses the whole query, which would answer 400 to a link the
// route takes.
std::optional<std::string> scheme_query_param(std::string_view query) {
  std::optional<std::string> found;
  int seen = 0;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // The key is decoded before the comparison, so "p%61ram=x" counts as "param" too.
    std::string key = form_decode(pair.substr(0, eq));
    if (key != "param") continue;
    ++seen;
    // A bare "param" without "=" counts as given, with an empty value.
    found = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  // The loop reads the whole query so that a repeat is noticed: "param=a&param=b" ends with `seen`
  // at 2.
  if (seen != 1) return std::nullopt;
  return found;
}

RouteMatch match_route(const RouteRequest& request, std::string_view instance_token) {
  using Kind = RouteMatch::Kind;
  auto [path, query] = split_target(request.target);
  const bool header_bad = request.token_header && !valid_header_value(*request.token_header);
  const bool token_ok = request.token_header && !header_bad && *request.token_header == instance_token;
  // A bad header is kept as the fallback and not returned at once, because the PAC path below must
  // still match with it.
  Kind refusal = header_bad ? Kind::InvalidHeader : Kind::NotFound;

  if (token_ok && path_is(path, "visible")) return RouteMatch{Kind::Visible, {}};
  if (token_ok && path_is(path, "scheme")) {
    if (auto link = scheme_query_param(query)) return RouteMatch{Kind::Scheme, std::move(*link)};
    // Reached only with a good token, so it cannot replace `InvalidHeader`; the PAC test then
    // fails on this path and the refusal is returned.
    refusal = Kind::InvalidQuery;
  }
  if (path_is(path, "pac")) return RouteMatch{Kind::Pac, {}};
  return RouteMatch{refusal, {}};
}

std::string fill_pac_script(std::string_view text, std::uint16_t port) {
  constexpr std::string_view kPlaceholder = "%mixed-port%";
  std::string port_text = std::to_string(port);
  std::string out;
  // Enough for the whole result: a placeholder takes 12 bytes and a port at most 5 digits, so the
  // text never grows.
  out.reserve(text.size());
  for (;;) {
    auto at = text.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out += port_text;
    text.remove_prefix(at + kPlaceholder.size());
  }
  out.append(text);
  return out;
}

runtime::Task<RouteAnswer> answer_route(RouteMatch match, std::shared_ptr<RouteServices> services,
                                        const RouteFlags& flags) {
  using Kind = RouteMatch::Kind;
  switch (match.kind) {
    case Kind::Visible: {
      if (!flags.app_ready.load()) co_return plain(503, "starting");
      // The lambda copies the pointer, so the services live until the pool has run it, even after
      // this coroutine has ended.
      runtime::current().submit_blocking([services] { services->restore_window(); });
      co_return plain(200, "ok");
    }
    case Kind::Scheme: {
      if (!flags.app_ready.load()) co_return plain(503, "starting");
      runtime::spawn(resolve_link(services, std::move(match.link)));
      co_return plain(200, "ok");
    }
    case Kind::Pac: {
      auto op = serve_pac_script(std::move(services), flags);
      co_return co_await std::move(op);
    }
    case Kind::InvalidHeader:
      co_return plain(400, "Invalid request header \"" + std::string(kInstanceTokenHeader) + "\"");
    case Kind::InvalidQuery:
      co_return plain(400, "Invalid query string");
    case Kind::NotFound:
      break;
  }
  co_return RouteAnswer{404, {}, std::nullopt};
}

}  // namespace tolvane::utils::server
