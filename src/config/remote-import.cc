/*
 * Turns a subscription address into a profile entry and builds the companion items that go with
 * it. The import normalises the address, downloads it, takes traffic, name, interval and home page
 * from the response headers, and then checks the body on a blocking job. Companions are created
 * and appended after the body has passed, so a refused download adds nothing to the profile list.
 * The uid of each new companion is written into the entry's options, which tie the entry to its
 * companions. The entry itself is returned, not appended.
 */
#include "src/config/remote-import.h"

#include <algorithm>

#include "libs/base/space.h"
#include "src/config/config.h"

#include "libs/base/ascii.h"
#include "libs/base/clock.h"
#include "libs/base/utf8.h"
#include "libs/files/read-file.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/yaml/plain-mapping.h"
#include "libs/yaml/value.h"
#include "src/config/uid.h"
#include "src/utils/network/download.h"
#include "src/utils/text/percent.h"
#include "src/utils/text/split.h"
#include "src/utils/url/mask.h"

namespace tolvane::config {
namespace {

namespace net = utils::network;

// Whole seconds since the epoch, the fraction dropped, read through the program's own clock
// object.
std::uint64_t now_secs() {
  auto t = tolvane::clock().system_now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

// Shared by the five makers. The file name is built from the uid, so the uid must be settled
// first: a given uid "Merge" with ".yaml" yields the file "Merge.yaml". Without a given uid a new
// one is made from the letter.
PrfItem companion(char letter, std::string type, std::string_view ext, std::string_view text,
                  std::optional<std::string> uid = std::nullopt) {
  PrfItem item;
  item.uid = uid ? *uid : new_profile_uid(letter);
  item.type = std::move(type);
  item.file = *item.uid + std::string(ext);
  item.file_data = std::string(text);
  item.updated = now_secs();
  return item;
}

// A header value counts as text only when all of it is printable ASCII or tabs.
std::string header_text(std::string_view v) {
  // The bytes are read as unsigned so that those from 128 up fail the range test instead of
  // turning negative. One bad byte empties the whole value, not just that character.
  for (unsigned char c : v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return "";
  return std::string(v);
}

// An unsigned decimal: an optional '+', then digits only, at most 2^64-1.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  // Only one sign is dropped: "+5" reads as 5, while "+" alone becomes empty and is refused by the
  // next check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit of 5
    // still fits and gives exactly 2^64-1, while 6 lowers the bound by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Finds the first piece whose key equals the name exactly, case included. A piece without '='
// answers an empty value, which differs from no match. The returned view points into the caller's
// text, so that text must outlive it.
std::optional<std::string_view> parameter(std::string_view text, std::string_view name) {
  for (auto piece : utils::text::split(text, ';')) {
    piece = trim_ascii_space(piece);
    auto eq = piece.find('=');
    auto key = eq == std::string_view::npos ? piece : piece.substr(0, eq);
    if (key == name) return eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
  }
  return std::nullopt;
}

// Removes every leading and trailing quote, not one matched pair, so a value with a quote on one
// side only is handled too.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Names compare without regard to ASCII case, and the first match wins. The pointer leads into the
// response's own headers and lasts only as long as they do.
const std::string* first_header(const net::DownloadResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (ascii_iequals(k, name)) return &v;
  }
  return nullptr;
}

// The body without its byte-order marks, once it reads as a profile: a YAML mapping that holds
// proxies or proxy providers.
Result<std::string> checked_profile_body(std::string body) {
  // Counts every leading mark and erases them in one go: two marks in a row give an offset of 6.
  // They go before the size check, so they do not count towards the limit.
  std::size_t marks = 0;
  while (std::string_view(body).substr(marks).starts_with("\xEF\xBB\xBF")) marks += 3;
  body.erase(0, marks);
  // What is stored must read back: the profile file's own limit, the same the readers apply.
  if (body.size() > files::kConfigFileRule.max_bytes)
    return fail("the remote profile is larger than " + files::limit_text(files::kConfigFileRule.max_bytes));
  // The usual subscription is read in one pass that holds nothing of it; only a text that pass
  // cannot decide is built whole, for the reader's own verdict.
  if (auto keys = yaml::plain_mapping_keys(body)) {
    // Either key is enough, and only its presence at the top level is tested, not what it holds.
    if (std::find(keys->begin(), keys->end(), "proxies") == keys->end() &&
        std::find(keys->begin(), keys->end(), "proxy-providers") == keys->end())
      return fail("profile does not contain `proxies` or `proxy-providers`");
    LOG_DEBUG(LogType::Config, "remote profile read: {} bytes, {} top-level keys", body.size(), keys->size());
    return body;
  }
  // Reached when the quick pass gives no verdict. Broken YAML and valid YAML that is not a mapping
  // end in the same outer error, with the cause telling them apart.
  auto doc = yaml::parse(body);
  if (!doc || !doc->is_mapping()) {
    Error e(doc ? std::string("the document is not a mapping") : doc.error().text());
    return std::unexpected(std::move(e).context("the remote profile data is invalid yaml"));
  }
  if (!doc->as_mapping()->contains("proxies") && !doc->as_mapping()->contains("proxy-providers"))
    return fail("profile does not contain `proxies` or `proxy-providers`");
  LOG_DEBUG(LogType::Config, "remote profile read: {} bytes, {} top-level keys", body.size(),
            doc->as_mapping()->size());
  return body;
}

}  // namespace

PrfItem prf_from_merge(std::optional<std::string> uid) {
  // Read before the uid is moved into the call below. A given uid selects the template that
  // already holds the "store-selected" setting.
  bool global = uid.has_value();
  return companion('m', "merge", ".yaml", global ? kMergeTemplateGlobal : kMergeTemplate, std::move(uid));
}
PrfItem prf_from_script(std::optional<std::string> uid) {
  return companion('s', "script", ".js", kScriptTemplate, std::move(uid));
}
PrfItem prf_from_rules() { return companion('r', "rules", ".yaml", kRulesTemplate); }
PrfItem prf_from_proxies() { return companion('p', "proxies", ".yaml", kProxiesTemplate); }
PrfItem prf_from_groups() { return companion('g', "groups", ".yaml", kGroupsTemplate); }

Result<WebUrl> parse_subscription_url(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url)
    return fail("failed to parse subscription URL: " + url.error().message() + ", input: " + utils::help::mask_url(text));
  if (!url->query) {
    // Example: a path "/sub&token=a&x=b" becomes the path "/sub" with the query "token=a&x=b". The
    // pairs are read before the resize cuts that part off the path. An address that already has a
    // query keeps its path as it is.
    if (auto amp = url->path.find('&'); amp != std::string::npos) {
      auto pairs = form_urlencoded_parse(std::string_view(url->path).substr(amp + 1));
      url->path.resize(amp);
      url->query = form_urlencoded_serialize(pairs);
    }
  }
  return url;
}

PrfExtra parse_subscription_userinfo(std::string_view value) {
  PrfExtra extra;
  auto pieces = utils::text::split(value, ';');
  // Keeps looking past a piece whose number is bad, so "upload=x; upload=5" gives 5. A key that is
  // absent or has no valid number gives 0. A space after '=' makes the number invalid, since only
  // the outside of a piece is trimmed.
  auto find = [&](std::string_view key) -> std::uint64_t {
    for (auto piece : pieces) {
      piece = trim_ascii_space(piece);
      auto eq = piece.find('=');
      if (eq == std::string_view::npos || piece.substr(0, eq) != key) continue;
      if (auto n = unsigned_decimal(piece.substr(eq + 1))) return *n;
    }
    return 0;
  };
  extra.upload = find("upload");
  extra.download = find("download");
  extra.total = find("total");
  extra.expire = find("expire");
  return extra;
}

std::optional<std::string> content_disposition_name(std::string_view raw) {
  std::string text;
  // Bytes that are not plain text become visible escapes instead of voiding the value: 0xE9 turns
  // into "\xe9" and 0x07 into "\x7", with no leading zero.
  for (unsigned char c : raw) {
    if ((c >= 32 && c <= 126) || c == '\t') {
      text += static_cast<char>(c);
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      text += "\\x";
      if (c >= 16) text += digits[c >> 4];
      text += digits[c & 15];
    }
  }
  // Quotes at the ends of the whole value go first, so in `attachment; filename="a.yaml"` the
  // closing quote is lost here and the opening one when the plain name is stripped below.
  text = strip_quotes(text);
  // The extended form wins over the plain one wherever it stands. "UTF-8''a%20b.yaml" is decoded
  // as a whole, then cut after the last pair of single quotes, giving "a b.yaml". Bytes that are
  // not UTF-8 give an empty name, and the plain form is not tried.
  if (auto star = parameter(text, "filename*")) {
    auto bytes = utils::text::percent_decode_bytes(*star);
    if (!valid_utf8(bytes)) return std::string();
    auto p = bytes.rfind("''");
    return p == std::string::npos ? bytes : bytes.substr(p + 2);
  }
  if (auto plain = parameter(text, "filename")) return strip_quotes(*plain);
  return std::nullopt;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions.
// Failures of the address, download, status, body check or an append end the import with an error.
runtime::Task<Result<PrfItem>> prf_from_url(ImportContext import, std::string url_text, std::optional<std::string> name,
                                            std::optional<std::string> desc, std::optional<PrfOption> option) {
  const PrfOption opt = option.value_or(PrfOption{});
  net::DownloadOptions dl;
  dl.timeout_secs = opt.timeout_seconds.value_or(20);
  // A body the profile readers would refuse is refused as it arrives, before it fills memory.
  dl.max_bytes = files::kConfigFileRule.max_bytes;
  dl.user_agent = opt.user_agent;
  dl.accept_invalid_certs = opt.danger_accept_invalid_certs.value_or(false);
  // The core's own port takes precedence when both proxy options are set; with neither, the mode
  // keeps its default.
  if (opt.self_proxy.value_or(false)) dl.proxy_mode = net::DownloadProxyMode::CoreMixedPort;
  else if (opt.with_proxy.value_or(false)) dl.proxy_mode = net::DownloadProxyMode::SystemProxy;

  auto url = parse_subscription_url(url_text);
  if (!url) co_return std::unexpected(std::move(url).error());
  // The download uses the normalised address, the same one the entry stores as its URL.
  dl.url = url->serialize();

  auto fetch = net::fetch_with_tls_fallback(import.network, dl);
  auto resp = co_await std::move(fetch);
  if (!resp) {
    auto pause = runtime::sleep(std::chrono::milliseconds(100));
    co_await std::move(pause);
    // The download's own texts may quote the address; they are masked before anyone sees them.
    co_return std::unexpected(utils::help::mask_urls_in_error(resp.error()).context("failed to fetch remote profile"));
  }
  if (resp->status < 200 || resp->status > 299)
    co_return fail("failed to fetch remote profile with status " + std::to_string(resp->status) + " " +
                   std::string(net::reason_phrase(resp->status)));

  PrfItem item;
  // Traffic: the first header named "subscription-userinfo" or "…-subscription-userinfo".
  for (const auto& [k, v] : resp->headers) {
    // Lowercased because header names carry no case. The suffix form also accepts a prefixed name
    // such as "X-Subscription-Userinfo".
    auto lk = ascii_lower(k);
    if (lk == "subscription-userinfo" || lk.ends_with("-subscription-userinfo")) {
      item.extra = parse_subscription_userinfo(header_text(v));
      break;
    }
  }
  std::optional<std::string> found_name;
  // The address supplies a name only when this header is absent. A header that is present but
  // names no file leaves the name to the fixed fallback.
  if (const auto* cd = first_header(*resp, "content-disposition")) {
    found_name = content_disposition_name(*cd);
  } else {
    found_name = utils::help::url_file_name(url->serialize());
  }
  // The caller's interval wins over the header, whose number is multiplied by 60: "24" is stored
  // as 1440. An unreadable number leaves the interval absent.
  std::optional<std::uint64_t> update_interval = opt.update_interval;
  if (!update_interval)
    if (const auto* h = first_header(*resp, "profile-update-interval"))
      if (auto n = unsigned_decimal(header_text(*h))) update_interval = *n * 60;
  if (const auto* h = first_header(*resp, "profile-web-page-url")) {
    // The comparison holds only for a value that is entirely plain text; otherwise no home page is
    // set.
    if (header_text(*h) == *h) item.home = http_url_or_none(*h);
  }

  item.uid = new_profile_uid('R');
  item.type = "remote";
  item.file = *item.uid + ".yaml";
  item.name = name ? *name : (found_name ? *found_name : std::string("Remote File"));
  item.desc = desc;
  item.url = url->serialize();
  item.updated = now_secs();

  // A subscription may be megabytes: its parse is blocking work, on a body the job owns.
  auto check = runtime::spawn_blocking([body = std::move(resp->body)]() mutable { return checked_profile_body(std::move(body)); });
  auto body = co_await std::move(check);
  // Must stay ahead of the companion loop, so that a refused body leaves the profile list
  // untouched.
  if (!body) co_return std::unexpected(std::move(body).error());

  PrfOption stored;
  // Starts from an empty option record: the interval, the auto-update flag and the five companion
  // uids are set, while the timeout, user agent, certificate and proxy choices serve this download
  // only.
  stored.update_interval = update_interval;
  stored.allow_auto_update = opt.allow_auto_update.value_or(true);
  stored.merge = opt.merge;
  stored.script = opt.script;
  stored.rules = opt.rules;
  stored.proxies = opt.proxies;
  stored.groups = opt.groups;

  const AppendProfileItem& append = import.append;
  // Each slot points into the stored options, which therefore may be moved into the entry only
  // after the loop.
  struct Kind {
    std::optional<std::string>* slot;
    PrfItem (*make)();
  };
  // Merge and script are wrapped in lambdas because a default argument is not part of a function's
  // type, so their makers do not fit the plain pointer.
  const Kind kinds[] = {
      {&stored.merge, [] { return prf_from_merge(); }},  {&stored.script, [] { return prf_from_script(); }},
      {&stored.rules, prf_from_rules},                   {&stored.proxies, prf_from_proxies},
      {&stored.groups, prf_from_groups},
  };
  for (const auto& k : kinds) {
    // A companion the caller already named is kept, and nothing is created for that kind.
    if (k.slot->has_value()) continue;
    PrfItem c = k.make();
    // Copied out before the item is moved into the append; the slot receives it only once the
    // append has succeeded.
    std::string uid = *c.uid;
    auto op = append ? append(std::move(c)) : append_global_profile_item(std::move(c));
    auto appended = co_await std::move(op);
    if (!appended) co_return std::unexpected(std::move(appended).error());
    *k.slot = std::move(uid);
  }
  item.option = std::move(stored);
  item.file_data = std::move(*body);
  co_return item;
}

}  // namespace tolvane::config
