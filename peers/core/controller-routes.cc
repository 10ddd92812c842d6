/*
 * Answers a core's REST requests out of a CoreState, turning method, path and body into a status
 * with optional JSON. handle() parses the target once, then uses the first segment to pick an
 * inline answer or a per-resource method, which works on the same segments. Those methods go by
 * segment count and request method, look names up in the state, and pass its refusal texts on as
 * error replies. Apart from the count of version requests and the settings made from outside, what
 * they read and change lives in that state, which must outlive the object.
 */
#include "peers/core/controller-routes.h"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

namespace tolvane::peers::core {
namespace {

// Gives -1 for a character that is no hex digit, which percent_decode() tests before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts only a decimal number that fills the whole text. from_chars takes no leading space or
// sign and reports overflow, and the end check refuses trailing characters: "5000" gives 5000,
// while "5000ms", "-1" and "4294967296" give none. Callers answer 400 to a missing parameter and a
// bad one alike.
std::optional<std::uint32_t> parse_u32(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// Turns the parser's exception into an empty result, so malformed text becomes a 400 at the
// caller. Empty text is malformed too. Valid JSON of any type passes, so callers that need an
// object check for it.
std::optional<Json> parse_body(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

const Reply kNotFound = Reply::error(404, "Resource not found");
const Reply kBodyInvalid = Reply::error(400, "Body invalid");
const Reply kMethodNotAllowed = Reply::error(405, "Method not allowed");

// A provider that TOLVANE_CORE_FAIL_PROVIDER names refuses its update as a core whose download failed.
std::optional<Reply> failing_update(const CoreState& state, const std::string& name) {
  // Callers ask this only once they have found the provider, so an unknown name gets 404 even when
  // the knob lists it.
  if (!state.view_knobs().failing_providers.contains(name)) return std::nullopt;
  return Reply::error(503, fmt::format("update provider {} failed: the stand-in was told to fail", name));
}

}  // namespace

// Decodes in one pass and does not look at its own output again, so "%2541" becomes "%41". An
// escape that is cut short or has a bad digit stays as it is: "%4" and "%zz" come out unchanged.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: for "%41" the last index read is 2, below the size of
    // 3.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "2F" gives 2 * 16 + 15 = 47, a slash. The skip of 2 and the loop's own step together
        // pass the escape.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// The first of several equal keys wins. A key sent without a value gives an empty string, which
// differs from none.
std::optional<std::string> Target::param(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

// "/group/a%2Fb/delay?url=x&timeout=5" gives the segments "group", "a/b" and "delay" and the pairs
// url=x and timeout=5. A plus sign means a space in the query only, hence the different flags
// passed to percent_decode().
Target parse_target(std::string_view target) {
  Target out;
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::size_t start = 0;
  // The bound is <= so that a path ending in a slash gets one more round, with start equal to the
  // size, which adds the empty last segment.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out.segments.push_back(percent_decode(seg, false));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "/a/b" gives "", "a", "b": drop the empty first segment; keep a trailing empty one ("/proxies/").
  if (!out.segments.empty() && out.segments.front().empty()) out.segments.erase(out.segments.begin());
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Without '=' eq is npos, so the whole pair becomes the key. Pairs with an empty key, as from
    // "&&" or "=x", are dropped below.
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    if (!key.empty()) out.query.emplace_back(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Reply ControllerRoutes::handle(const Request& request) {
  Target target = parse_target(request.target);
  const auto& seg = target.segments;
  const std::string& m = request.method;
  // An empty target gives no segments and "/" gives a single empty one; both mean the root. Past
  // this test seg[0] exists, which the rest relies on.
  if (seg.empty() || (seg.size() == 1 && seg[0].empty()))
    return m == "GET" ? Reply::json(Json{{"hello", "tolvane stand-in core"}}) : kMethodNotAllowed;
  const std::string& head = seg[0];

  if (head == "version" && seg.size() == 1) {
    if (m != "GET") return kMethodNotAllowed;
    // Counted before the test, so the number includes this request: with version_from at 3,
    // requests 1 and 2 get 503 and the third is answered. Other methods were turned away above and
    // do not count.
    ++version_requests_;
    if (version_from && (*version_from == 0 || version_requests_ < *version_from))
      return Reply::error(503, "the core is not ready yet");
    return Reply::json(state_.version());
  }
  if (head == "configs") return configs(request, target);
  if (head == "proxies") return proxies(request, target);
  if (head == "group") return groups(request, target);
  if (head == "providers") return providers(request, target);
  if (head == "connections") return connections(request, target);
  if (head == "rules" && seg.size() == 1) return m == "GET" ? Reply::json(state_.rules()) : kMethodNotAllowed;
  if (head == "restart" && seg.size() == 1) {
    if (m != "POST") return kMethodNotAllowed;
    // Only the reply is made here. ControllerServer runs the restart hook once the reply is
    // written, so the client gets its answer first.
    return Reply::json(Json{{"status", "ok"}});
  }
  if (head == "upgrade") {
    if (m != "POST") return kMethodNotAllowed;
    if (seg.size() == 1) {
      if (auto channel = target.param("channel"); channel && *channel != "release" && *channel != "alpha" && *channel != "auto")
        return kBodyInvalid;
      // A real core words this refusal its own way; the client must find the phrase in any case.
      return Reply::error(500, fmt::format("Update error: Already Using Latest Version {}, nothing to do",
                                           state_.version()["version"].get<std::string>()));
    }
    if (seg.size() == 2 && (seg[1] == "ui" || seg[1] == "geo")) return Reply::json(Json{{"status", "ok"}});
    return kNotFound;
  }
  if (head == "cache" && seg.size() == 3 && (seg[1] == "dns" || seg[1] == "fakeip") && seg[2] == "flush")
    return m == "POST" ? Reply::no_content() : kMethodNotAllowed;
  return kNotFound;
}

// Gives the refusal text, or none on success. A reload hook takes over completely, so replacing
// the configuration is then its job. Otherwise the swap comes only after a successful load, and a
// bad file leaves the current configuration in place.
std::optional<std::string> ControllerRoutes::reload_file(const std::string& path) {
  if (reload) return reload(path);
  auto cfg = load_core_config(path, state_.config().home);
  if (!cfg) return cfg.error().full();
  state_.replace_config(std::move(*cfg));
  return std::nullopt;
}

Reply ControllerRoutes::configs(const Request& request, const Target& target) {
  const auto& seg = target.segments;
  const std::string& m = request.method;
  if (seg.size() == 2 && seg[1] == "geo") return m == "POST" ? Reply::no_content() : kMethodNotAllowed;
  if (seg.size() != 1) return kNotFound;
  if (m == "GET") return Reply::json(state_.configs());
  if (m == "PATCH") {
    auto body = parse_body(request.body);
    if (!body) return kBodyInvalid;
    if (auto refusal = state_.patch(*body)) return Reply::error(400, *refusal);
    return Reply::no_content();
  }
  if (m == "PUT") {
    // An empty body counts as "{}", which asks for the current file to be loaded again.
    auto body = parse_body(request.body.empty() ? "{}" : request.body);
    if (!body || !body->is_object()) return kBodyInvalid;
    std::string path;
    if (body->contains("path")) {
      if (!(*body)["path"].is_string()) return kBodyInvalid;
      path = (*body)["path"].get<std::string>();
    }
    // No path: the file the core was started with.
    if (path.empty()) path = state_.config().file.string();
    // Checked after the fallback, so the current configuration's own file path has to be absolute
    // as well.
    if (!std::filesystem::path(path).is_absolute()) return Reply::error(400, fmt::format("path is not a absolute path: {}", path));
    if (auto refusal = reload_file(path)) return Reply::error(400, *refusal);
    return Reply::no_content();
  }
  return kMethodNotAllowed;
}

Reply ControllerRoutes::proxies(const Request& request, const Target& target) {
  const auto& seg = target.segments;
  const std::string& m = request.method;
  if (seg.size() == 1) return m == "GET" ? Reply::json(state_.proxies()) : kMethodNotAllowed;
  const std::string& name = seg[1];
  if (seg.size() == 2) {
    if (m == "GET") {
      auto p = state_.proxy(name);
      return p ? Reply::json(*p) : kNotFound;
    }
    if (m == "PUT") {
      // The lookup comes before the body check, so an unknown proxy gets 404 whatever the body
      // holds.
      if (!state_.proxy(name)) return kNotFound;
      auto body = parse_body(request.body);
      if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) return kBodyInvalid;
      if (auto refusal = state_.select(name, (*body)["name"].get<std::string>())) return Reply::error(400, *refusal);
      return Reply::no_content();
    }
    if (m == "DELETE") {
      if (!state_.proxy(name)) return kNotFound;
      if (auto refusal = state_.unfix(name)) return Reply::error(400, *refusal);
      return Reply::no_content();
    }
    return kMethodNotAllowed;
  }
  if (seg.size() == 3 && seg[2] == "delay") {
    if (m != "GET") return kMethodNotAllowed;
    auto url = target.param("url");
    auto timeout = parse_u32(target.param("timeout"));
    // Parameters are checked before the name, so a bad timeout for an unknown proxy gives 400. The
    // single-proxy check in providers() has it the other way round.
    if (!url || url->empty() || !timeout) return kBodyInvalid;
    if (!state_.proxy(name)) return kNotFound;
    if (named_delay(name).kind == NamedDelay::Error) return Reply::error(503, std::string(kDelayTestError));
    auto delay = state_.test_delay(name, *url, *timeout);
    if (!delay) return Reply::error(504, "Timeout");
    return Reply::json(Json{{"delay", *delay}});
  }
  return kNotFound;
}

Reply ControllerRoutes::groups(const Request& request, const Target& target) {
  const auto& seg = target.segments;
  if (request.method != "GET") return kMethodNotAllowed;
  if (seg.size() == 1) return Reply::json(state_.groups());
  const std::string& name = seg[1];
  // An existing proxy that is no group gets its own text. The dereference below relies on proxy()
  // finding whatever is_group() accepts.
  if (!state_.is_group(name)) return state_.proxy(name) ? Reply::error(404, "Proxy is not a group") : kNotFound;
  if (seg.size() == 2) return Reply::json(*state_.proxy(name));
  if (seg.size() == 3 && seg[2] == "delay") {
    auto url = target.param("url");
    auto timeout = parse_u32(target.param("timeout"));
    if (!url || url->empty() || !timeout) return kBodyInvalid;
    Json delays = state_.test_group(name, *url, *timeout);
    // Only an empty result counts as a timeout; one with any entry goes out as 200.
    if (delays.empty()) return Reply::error(504, "Timeout");
    return Reply::json(delays);
  }
  return kNotFound;
}

Reply ControllerRoutes::providers(const Request& request, const Target& target) {
  const auto& seg = target.segments;
  const std::string& m = request.method;
  if (seg.size() < 2) return kNotFound;
  if (seg[1] == "rules") {
    if (seg.size() == 2) return m == "GET" ? Reply::json(state_.rule_providers()) : kMethodNotAllowed;
    if (seg.size() == 3) {
      if (m != "PUT") return kMethodNotAllowed;
      if (!state_.has_rule_provider(seg[2])) return kNotFound;
      if (auto refusal = failing_update(state_, seg[2])) return *refusal;
      return Reply::no_content();
    }
    return kNotFound;
  }
  if (seg[1] != "proxies") return kNotFound;
  if (seg.size() == 2) return m == "GET" ? Reply::json(state_.proxy_providers()) : kMethodNotAllowed;
  // Looked up before the method is checked, so an unknown provider gives 404 for any method.
  auto provider = state_.proxy_provider(seg[2]);
  if (!provider) return kNotFound;
  if (seg.size() == 3) {
    if (m == "GET") return Reply::json(*provider);
    if (m == "PUT") {
      if (auto refusal = failing_update(state_, seg[2])) return *refusal;
      return Reply::no_content();
    }
    return kMethodNotAllowed;
  }
  if (m != "GET") return kMethodNotAllowed;
  if (seg.size() == 4 && seg[3] == "healthcheck") {
    std::string url = (*provider)["testUrl"].get<std::string>();
    if (url.empty()) url = "https://www.gstatic.com/generate_204";
    // The delays are dropped, so the reply is 204 even when the tests of all proxies fail.
    for (const auto& p : (*provider)["proxies"]) (void)state_.test_delay(p["name"].get<std::string>(), url, 5000);
    return Reply::no_content();
  }
  if (seg.size() == 5 && seg[4] == "healthcheck") {
    const std::string& proxy = seg[3];
    bool member = false;
    for (const auto& p : (*provider)["proxies"]) member = member || p["name"] == proxy;
    // The proxy must belong to this provider; one known only elsewhere in the state gets 404 here.
    if (!member) return kNotFound;
    auto url = target.param("url");
    auto timeout = parse_u32(target.param("timeout"));
    if (!url || url->empty() || !timeout) return kBodyInvalid;
    if (named_delay(proxy).kind == NamedDelay::Error) return Reply::error(503, std::string(kDelayTestError));
    auto delay = state_.test_delay(proxy, *url, *timeout);
    if (!delay) return Reply::error(504, "Timeout");
    return Reply::json(Json{{"delay", *delay}});
  }
  return kNotFound;
}

Reply ControllerRoutes::connections(const Request& request, const Target& target) {
  const auto& seg = target.segments;
  const std::string& m = request.method;
  if (seg.size() == 1) {
    if (m == "GET") return Reply::json(state_.connections());
    if (m == "DELETE") {
      state_.close_all_connections();
      return Reply::no_content();
    }
    return kMethodNotAllowed;
  }
  if (seg.size() == 2 && m == "DELETE") {
    // Nothing the call reports is looked at, so an id that matches no connection gets 204 too.
    state_.close_connection(seg[1]);
    return Reply::no_content();
  }
  return seg.size() == 2 ? kMethodNotAllowed : kNotFound;
}

}  // namespace tolvane::peers::core
