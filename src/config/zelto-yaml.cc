// The YAML codecs of the settings record: the strict reader of "zelto.yaml" that walks the parsed
// document's events (so quoted look-alikes stay texts, unknown keys are stepped over unread, and
// every error names its path and position), and the writer of the file's mapping.
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "libs/json/decode.h"
#include "libs/json/writer.h"
#include "src/config/encrypt.h"
#include "src/config/zelto-fields.h"
#include "src/config/zelto.h"

namespace tolvane::config {

namespace {

using yaml::Event;
using yaml::NodeKind;
using yaml::ReadError;
using yaml::ReadResult;
using yaml::ReadStatus;
using yaml::ScalarStyle;

// Gives the value of a result or returns its error from the enclosing function, by way of the GNU
// statement expression. Inside a lambda the return leaves only that lambda, which is why the
// lambdas here declare their result type and the call that runs them is wrapped in ZY_TRY again.
#define ZY_TRY(...)                                                                       \
  ({                                                                                      \
    auto&& zy_try_result_ = (__VA_ARGS__);                                                \
    if (!zy_try_result_) return ::std::unexpected(::std::move(zy_try_result_).error());   \
    ::std::move(zy_try_result_).value();                                                  \
  })

// The root path is "." and is dropped once there is something to name: "." with "a" gives "a",
// while "a" with "b" gives "a.b".
std::string child_path(std::string_view parent, std::string_view key) {
  if (parent.empty() || parent == ".") return std::string(key);
  return fmt::format("{}.{}", parent, key);
}
// The root's "." is dropped here too: "." with 0 gives "[0]", and "a" with 2 gives "a[2]".
std::string index_path(std::string_view parent, std::size_t i) {
  if (parent == ".") parent = {};
  return fmt::format("{}[{}]", parent, i);
}

// A tag that is neither missing, nor the bare "!", nor one of YAML's own types; "!x" is local,
// "!!int" in its long form is not.
bool is_local_tag(std::string_view tag) { return !tag.empty() && tag != "!" && !tag.starts_with("tag:yaml.org,2002:"); }

// Drops the one line feed a block scalar ends with, for tagged block scalars read as values.
std::string_view block_value(std::string_view t) {
  // Removes a single line feed: "true\n" becomes "true", but "true\n\n" keeps one and will then
  // not parse as a boolean.
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return t;
}

// Typed access to the flat event list by index. A collection's first child follows it directly at
// i + 1, and `next` leads from a node past everything inside it to its sibling. An index taken
// from the list has to go through `resolve` before its kind or text is judged. The class holds
// references only, so the document and the budget must outlive it, and the texts it hands out are
// views into the document.
class Walker {
 public:
  Walker(const yaml::Document& doc, yaml::Budget& budget) : doc_(doc), budget_(budget) {}

  const Event& ev(std::uint32_t i) const { return doc_.event(i); }
  std::string_view text(const Event& e) const { return doc_.text(e); }
  std::string_view tag(const Event& e) const { return doc_.tag(e); }
  bool plain(const Event& e) const { return e.kind == NodeKind::Scalar && e.style == ScalarStyle::Plain; }
  // Nothing written at all, as after "key:". A "~" does not count, since it has a text; the record
  // and map readers that accept an empty value therefore refuse "~" unless `absent` was asked
  // first.
  bool empty_plain(const Event& e) const { return plain(e) && e.text_size == 0 && tag(e).empty(); }

  // The bounds test has to come first, since `ev(i)` is used for the error's place. That place is
  // the node where the value was asked for, not the one it resolves to.
  ReadResult<std::uint32_t> resolve(std::uint32_t i, std::string_view path) {
    if (i >= doc_.event_count()) return std::unexpected(ReadError::end_of_events(doc_));
    auto r = budget_.resolve(i);
    if (!r) return std::unexpected(std::move(r.error()).locate(ev(i).mark, path));
    return r;
  }

  // To be called before going through a collection's children. The callers create a
  // `yaml::DepthGuard` right after it succeeds and keep it until the children are done.
  ReadStatus enter(std::uint32_t i, std::string_view path) {
    auto s = budget_.enter(ev(i).mark);
    if (!s) return std::unexpected(std::move(s.error()).locate(ev(i).mark, path));
    return {};
  }
  yaml::Budget& budget() { return budget_; }

  // Names the found node for "invalid type" messages. Only plain scalars without a tag, or with
  // the bare "!", are judged by their look, in the order null, boolean, integer, float; the rest
  // are shown as strings. So a plain 12 is "integer `12`", while a quoted "12" is described as a
  // string.
  std::string describe(std::uint32_t i) const {
    const Event& e = ev(i);
    if (e.kind == NodeKind::Sequence) return "sequence";
    if (e.kind == NodeKind::Mapping) return "map";
    if (is_local_tag(tag(e))) return "enum";
    std::string_view t = text(e);
    if (plain(e) && (tag(e).empty() || tag(e) == "!")) {
      if (t.empty() || yaml::is_null_text(t)) return "unit value";
      if (auto b = yaml::parse_bool(t)) return fmt::format("boolean `{}`", *b);
      yaml::ParsedInt pi;
      if (yaml::parse_int(t, pi) == yaml::IntSyntax::Fits) {
        // The sign is shown only for a nonzero magnitude, so "-0" reads as "integer `0`".
        if (pi.negative && pi.magnitude > 0) return fmt::format("integer `-{}`", pi.magnitude);
        return fmt::format("integer `{}`", pi.magnitude);
      }
      if (auto f = yaml::parse_float(t); f && !yaml::digits_but_not_number(t))
        return fmt::format("floating point `{}`", json::float_text(*f));
    }
    return json::describe(json::Value::string(std::string(t)));
  }

  ReadError invalid_type(std::uint32_t i, std::string_view expected, std::string_view path) const {
    return ReadError(fmt::format("invalid type: {}, expected {}", describe(i), expected), ev(i).mark)
        .locate(ev(i).mark, path);
  }

  // The null forms of an optional field: true when the (resolved) node stands for absent.
  ReadResult<bool> absent(std::uint32_t i, std::string_view path) const {
    const Event& e = ev(i);
    // A quoted "null" or "~" is a text and never means absent.
    if (!plain(e)) return false;
    std::string_view t = text(e);
    if (tag(e).empty()) return t.empty() || yaml::is_null_text(t);
    // An explicit null tag demands a null text. With no text after it this is an error, whereas
    // `read_json_value` takes the same node as null.
    if (tag(e) == yaml::kTagNull) {
      if (!t.empty() && yaml::is_null_text(t)) return true;
      return std::unexpected(ReadError(fmt::format("invalid value: {}, expected null",
                                                   json::describe(json::Value::string(std::string(t)))),
                                       e.mark)
                                 .locate(e.mark, path));
    }
    // With another tag the value's own reader decides: after the bare "!", a plain null is read
    // into a text field as the text "null".
    return false;
  }

  // Any scalar as its exact text.
  ReadResult<std::string> scalar_text(std::uint32_t i, std::string_view path) {
    // Resolved here because callers pass both raw indexes, such as list items and map keys, and
    // ones already resolved. Style and tag play no part: a plain 12 or true gives the text "12" or
    // "true".
    std::uint32_t r = ZY_TRY(resolve(i, path));
    if (ev(r).kind != NodeKind::Scalar) return std::unexpected(invalid_type(r, "a string", path));
    return std::string(text(ev(r)));
  }

  // Expects a resolved index. A quoted "true" is refused, and so is a plain one under a foreign
  // tag. The one form besides plain is a literal block scalar tagged as a boolean, whose closing
  // line feed is removed before parsing.
  ReadResult<bool> boolean(std::uint32_t r, std::string_view path) {
    const Event& e = ev(r);
    if (e.kind == NodeKind::Scalar) {
      std::string_view t = text(e);
      if (e.style == ScalarStyle::Plain && (tag(e).empty() || tag(e) == yaml::kTagBool)) {
        if (auto b = yaml::parse_bool(t)) return *b;
      } else if (e.style == ScalarStyle::Literal && tag(e) == yaml::kTagBool) {
        if (auto b = yaml::parse_bool(block_value(t))) return *b;
      }
    }
    return std::unexpected(invalid_type(r, "a boolean", path));
  }

  template <class T>
  ReadResult<T> integer(std::uint32_t r, std::string_view expected, std::string_view path) {
    // Same accepted forms as `boolean`: plain without a tag or with the integer tag, or a tagged
    // literal block. `ok` stays false for everything else, so quoted digits are an invalid type.
    const Event& e = ev(r);
    std::string_view t;
    bool ok = false;
    if (e.kind == NodeKind::Scalar) {
      if (e.style == ScalarStyle::Plain && (tag(e).empty() || tag(e) == yaml::kTagInt)) {
        t = text(e), ok = true;
      } else if (e.style == ScalarStyle::Literal && tag(e) == yaml::kTagInt) {
        t = block_value(text(e)), ok = true;
      }
    }
    yaml::ParsedInt pi;
    // A number that does not fit the parser's 64-bit magnitude is reported as an invalid type; one
    // that fits there but not in T is an invalid value, further down.
    if (!ok || yaml::parse_int(t, pi) != yaml::IntSyntax::Fits) return std::unexpected(invalid_type(r, expected, path));
    using L = std::numeric_limits<T>;
    // "-0" skips this branch and is accepted as 0, also for unsigned types. Any other negative
    // number is an invalid type for them.
    if (pi.negative && pi.magnitude > 0) {
      if constexpr (!L::is_signed) {
        return std::unexpected(invalid_type(r, expected, path));
      } else {
        // Both formulas step by one so that neither the lowest value nor its magnitude is formed
        // by an overflowing negation. For int16_t the limit is -(-32768 + 1) + 1 = 32768, so a
        // magnitude of 32768 passes and becomes -(32768 - 1) - 1 = -32768, while 32769 is refused.
        if (pi.magnitude <= static_cast<std::uint64_t>(-(static_cast<std::int64_t>(L::min()) + 1)) + 1)
          return static_cast<T>(-static_cast<std::int64_t>(pi.magnitude - 1) - 1);
        return std::unexpected(ReadError(fmt::format("invalid value: integer `-{}`, expected {}", pi.magnitude, expected), e.mark)
                                   .locate(e.mark, path));
      }
    }
    // For uint8_t, 255 passes and 256 is an invalid value.
    if (pi.magnitude <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(pi.magnitude);
    return std::unexpected(ReadError(fmt::format("invalid value: integer `{}`, expected {}", pi.magnitude, expected), e.mark)
                               .locate(e.mark, path));
  }

  // The keys of a mapping one by one: f(key text or nullopt when the key is not a scalar, key
  // index, value index). Key nodes that are collections fail as field identifiers when
  // `identifiers` is set.
  template <class F>
  ReadStatus entries(std::uint32_t map, std::string_view path, F&& f) {
    // Keys and values alternate as siblings: the value is the key's `next`, and the following key
    // is the value's `next`. Since `next` jumps over nested content, a value that `f` ignores is
    // passed over without being read.
    const std::uint32_t end = doc_.children_end(map);
    for (std::uint32_t k = map + 1; k < end;) {
      const std::uint32_t v = ev(k).next;
      // A key with no value before the end of the mapping means the events broke off.
      if (v >= end) return std::unexpected(ReadError::end_of_events(doc_));
      std::uint32_t kr = ZY_TRY(resolve(k, path));
      if (ev(kr).kind != NodeKind::Scalar) return std::unexpected(invalid_type(kr, "field identifier", path));
      std::optional<std::string_view> key_path;
      // The path may use the key's text only if the key node is itself a scalar. If it had to be
      // resolved to reach one, `key_path` stays empty and callers that use it write "?" in the
      // path.
      if (ev(k).kind == NodeKind::Scalar) key_path = text(ev(k));
      ReadStatus s = f(text(ev(kr)), key_path, v);
      if (!s) return s;
      k = ev(v).next;
    }
    // Tested after the entries, so an error inside an entry is reported ahead of the one for
    // events that broke off.
    if (!ev(map).closed) return std::unexpected(ReadError::end_of_events(doc_));
    return {};
  }

  const yaml::Document& doc() const { return doc_; }

 private:
  const yaml::Document& doc_;
  yaml::Budget& budget_;
};

// An optional value: absent for the null forms, else `read(resolved index)`.
template <class T, class F>
ReadResult<std::optional<T>> optional_value(Walker& w, std::uint32_t i, std::string_view path, F&& read) {
  // The test for absence and `read` both work on the resolved index, so a value reached through
  // another node is treated like one written in place.
  std::uint32_t r = ZY_TRY(w.resolve(i, path));
  if (ZY_TRY(w.absent(r, path))) return std::optional<T>();
  return std::optional<T>(ZY_TRY(read(r)));
}

// A record of optional texts (theme, test item) at a resolved mapping.
template <class Rec>
ReadResult<Rec> read_text_record(Walker& w, std::uint32_t map, std::string_view path) {
  Rec out;
  // The caller has already made sure that `map` is resolved and a mapping; this is not tested
  // again here.
  ZY_TRY(w.enter(map, path));
  yaml::DepthGuard level(w.budget());
  std::array<bool, detail::kTextRecordKeys<Rec>.size()> seen{};
  ZY_TRY(w.entries(map, path, [&](std::string_view key, std::optional<std::string_view> key_path, std::uint32_t v) -> ReadStatus {
    // A key that matches no member falls out of the loop and is ignored, with its value unread.
    for (std::size_t f = 0; f < detail::kTextRecordKeys<Rec>.size(); ++f) {
      if (detail::kTextRecordKeys<Rec>[f] != key) continue;
      // A second occurrence fails even if the first was null, because `seen` records the key and
      // not the value. The error is placed at the start of the mapping, not at the repeated key.
      if (seen[f])
        return std::unexpected(ReadError(fmt::format("duplicate field `{}`", key), w.ev(map).mark).locate(w.ev(map).mark, path));
      seen[f] = true;
      std::string p = child_path(path, key_path.value_or("?"));
      detail::text_member(out, f) = ZY_TRY(optional_value<std::string>(w, v, p, [&](std::uint32_t r) { return w.scalar_text(r, p); }));
    }
    return {};
  }));
  return out;
}

ReadResult<std::vector<std::string>> read_text_list(Walker& w, std::uint32_t seq, std::string_view path) {
  if (w.ev(seq).kind != NodeKind::Sequence) return std::unexpected(w.invalid_type(seq, "a sequence", path));
  ZY_TRY(w.enter(seq, path));
  yaml::DepthGuard level(w.budget());
  std::vector<std::string> out;
  const std::uint32_t end = w.doc().children_end(seq);
  // The path is built before the push, so `out.size()` is the index of the item being read. Items
  // are taken as text without a null form: "~" gives "~" and an item left empty gives "".
  for (std::uint32_t j = seq + 1; j < end; j = w.ev(j).next)
    out.push_back(ZY_TRY(w.scalar_text(j, index_path(path, out.size()))));
  if (!w.ev(seq).closed) return std::unexpected(ReadError::end_of_events(w.doc()));
  return out;
}

ReadResult<std::vector<IZeltoTestItem>> read_test_list(Walker& w, std::uint32_t seq, std::string_view path) {
  if (w.ev(seq).kind != NodeKind::Sequence) return std::unexpected(w.invalid_type(seq, "a sequence", path));
  ZY_TRY(w.enter(seq, path));
  yaml::DepthGuard level(w.budget());
  std::vector<IZeltoTestItem> out;
  const std::uint32_t end = w.doc().children_end(seq);
  for (std::uint32_t j = seq + 1; j < end; j = w.ev(j).next) {
    std::string p = index_path(path, out.size());
    std::uint32_t r = ZY_TRY(w.resolve(j, p));
    // An item left empty counts as a record with no members set. A "~" item fails, as
    // `empty_plain` does not cover it.
    if (w.ev(r).kind == NodeKind::Mapping)
      out.push_back(ZY_TRY(read_text_record<IZeltoTestItem>(w, r, p)));
    else if (w.empty_plain(w.ev(r)))
      out.emplace_back();
    else
      return std::unexpected(w.invalid_type(r, "struct IZeltoTestItem", p));
  }
  if (!w.ev(seq).closed) return std::unexpected(ReadError::end_of_events(w.doc()));
  return out;
}

ReadResult<ProfileDnsSettings> read_dns_entry(Walker& w, std::uint32_t i, std::string_view path) {
  std::uint32_t r = ZY_TRY(w.resolve(i, path));
  const Event& e = w.ev(r);
  // Read as a record without fields, so the complaint is about the missing `enabled` and not about
  // the type.
  if (w.empty_plain(e)) return std::unexpected(ReadError("missing field `enabled`", e.mark).locate(e.mark, path));
  if (e.kind != NodeKind::Mapping) return std::unexpected(w.invalid_type(r, "struct ProfileDnsSettings", path));
  ZY_TRY(w.enter(r, path));
  yaml::DepthGuard level(w.budget());
  ProfileDnsSettings out;
  bool seen_enabled = false, seen_confirmation = false;
  ZY_TRY(w.entries(r, path, [&](std::string_view key, std::optional<std::string_view>, std::uint32_t v) -> ReadStatus {
    // Picks the flag for one of the two known keys; null means an unknown key, which is passed
    // over.
    bool* seen = key == "enabled" ? &seen_enabled : key == "confirmation" ? &seen_confirmation : nullptr;
    if (!seen) return {};
    if (*seen) return std::unexpected(ReadError(fmt::format("duplicate field `{}`", key), e.mark).locate(e.mark, path));
    *seen = true;
    std::string p = child_path(path, key);
    if (key == "enabled") {
      // Read without the test for absence, so `enabled` with a null or nothing after it is an
      // invalid type.
      std::uint32_t b = ZY_TRY(w.resolve(v, p));
      out.enabled = ZY_TRY(w.boolean(b, p));
    } else {
      out.confirmation = ZY_TRY(optional_value<std::string>(w, v, p, [&](std::uint32_t x) { return w.scalar_text(x, p); }));
    }
    return {};
  }));
  // Only now is it known that no entry of the mapping was `enabled`.
  if (!seen_enabled) return std::unexpected(ReadError("missing field `enabled`", e.mark).locate(e.mark, path));
  return out;
}

ReadResult<std::map<std::string, ProfileDnsSettings>> read_dns_map(Walker& w, std::uint32_t i, std::string_view path) {
  std::uint32_t r = ZY_TRY(w.resolve(i, path));
  const Event& e = w.ev(r);
  std::map<std::string, ProfileDnsSettings> out;
  // The map itself is not optional: a value left empty gives an empty map, but "~" is refused as
  // an invalid type.
  if (w.empty_plain(e)) return out;
  if (e.kind != NodeKind::Mapping) return std::unexpected(w.invalid_type(r, "a map", path));
  ZY_TRY(w.enter(r, path));
  yaml::DepthGuard level(w.budget());
  const std::uint32_t end = w.doc().children_end(r);
  // Walks the entries itself because the keys are data and not field names. A repeated key is no
  // error here, its later entry replaces the earlier one, and a key that is a collection is
  // reported as not being a string.
  for (std::uint32_t k = r + 1; k < end;) {
    const std::uint32_t v = w.ev(k).next;
    if (v >= end) return std::unexpected(ReadError::end_of_events(w.doc()));
    std::string uid = ZY_TRY(w.scalar_text(k, path));
    out[uid] = ZY_TRY(read_dns_entry(w, v, child_path(path, uid)));
    k = w.ev(v).next;
  }
  if (!e.closed) return std::unexpected(ReadError::end_of_events(w.doc()));
  return out;
}

// Any node as a JSON value.
ReadResult<nlohmann::json> read_json_value(Walker& w, std::uint32_t i, std::string_view path) {
  constexpr std::string_view expected = "any valid JSON value";
  std::uint32_t r = ZY_TRY(w.resolve(i, path));
  const Event& e = w.ev(r);
  // JSON has no form for a locally tagged node, so such a tag fails at any depth, on collections
  // as well as scalars.
  if (is_local_tag(w.tag(e))) return std::unexpected(w.invalid_type(r, expected, path));
  if (e.kind == NodeKind::Sequence) {
    ZY_TRY(w.enter(r, path));
    yaml::DepthGuard level(w.budget());
    nlohmann::json arr = nlohmann::json::array();
    const std::uint32_t end = w.doc().children_end(r);
    // `arr.size()` is taken before the push and so names the item being read in the error path.
    for (std::uint32_t j = r + 1; j < end; j = w.ev(j).next)
      arr.push_back(ZY_TRY(read_json_value(w, j, index_path(path, arr.size()))));
    if (!e.closed) return std::unexpected(ReadError::end_of_events(w.doc()));
    return arr;
  }
  if (e.kind == NodeKind::Mapping) {
    ZY_TRY(w.enter(r, path));
    yaml::DepthGuard level(w.budget());
    nlohmann::json obj = nlohmann::json::object();
    const std::uint32_t end = w.doc().children_end(r);
    for (std::uint32_t k = r + 1; k < end;) {
      const std::uint32_t v = w.ev(k).next;
      if (v >= end) return std::unexpected(ReadError::end_of_events(w.doc()));
      // Keys become their text, whatever they look like: 1 and "1" are the same member, and the
      // later value replaces the earlier.
      std::string key = ZY_TRY(w.scalar_text(k, path));
      obj[key] = ZY_TRY(read_json_value(w, v, child_path(path, key)));
      k = w.ev(v).next;
    }
    if (!e.closed) return std::unexpected(ReadError::end_of_events(w.doc()));
    return obj;
  }
  std::string_view t = w.text(e);
  std::string_view tag = w.tag(e);
  // For a scalar whose tag names a type its text does not fit.
  auto bad_value = [&](std::string_view want) {
    return std::unexpected(ReadError(fmt::format("invalid value: {}, expected {}",
                                                 json::describe(json::Value::string(std::string(t))), want),
                                     e.mark)
                               .locate(e.mark, path));
  };
  // Gives the JSON number for a text, or nullopt if it is none. Integers are tried first, so only
  // texts without integer syntax reach the float parser.
  auto number = [&](std::string_view s) -> std::optional<nlohmann::json> {
    yaml::ParsedInt pi;
    auto syntax = yaml::parse_int(s, pi);
    if (syntax == yaml::IntSyntax::Fits) {
      if (!pi.negative || pi.magnitude == 0) return nlohmann::json(pi.magnitude);
      // The unsigned subtraction wraps on purpose: for 5 it gives 2^64 - 5, which the cast turns
      // into -5. The bound 2^63 itself becomes the lowest int64_t; larger negative magnitudes go
      // on as doubles and may lose digits.
      if (pi.magnitude <= (std::uint64_t{1} << 63)) return nlohmann::json(static_cast<std::int64_t>(0 - pi.magnitude));
      return nlohmann::json(-static_cast<double>(pi.magnitude));
    }
    // An integer beyond 64 bits is kept as the nearest double. The copy is needed because `strtod`
    // wants a terminated string and `s` is a view.
    if (syntax == yaml::IntSyntax::TooLarge) return nlohmann::json(std::strtod(std::string(s).c_str(), nullptr));
    // JSON has no infinity and no NaN, so these become null.
    if (auto f = yaml::parse_float(s)) return std::isfinite(*f) ? nlohmann::json(*f) : nlohmann::json(nullptr);
    return std::nullopt;
  };
  // An explicit tag is settled before the style is considered: a plain 5 tagged as a string stays
  // "5", and a quoted "5" tagged as an integer becomes the number 5.
  if (tag == yaml::kTagStr || tag == "!") return nlohmann::json(std::string(t));
  if (tag == yaml::kTagNull) {
    if (t.empty() || yaml::is_null_text(t)) return nlohmann::json(nullptr);
    return bad_value("null");
  }
  if (tag == yaml::kTagBool) {
    if (auto b = yaml::parse_bool(t)) return nlohmann::json(*b);
    return bad_value("a boolean");
  }
  // Both tags accept any number, so 1.5 tagged as an integer gives 1.5; the tag only chooses the
  // wording of the error.
  if (tag == yaml::kTagInt || tag == yaml::kTagFloat) {
    if (auto n = number(t)) return *n;
    return bad_value(tag == yaml::kTagInt ? "an integer" : "a float");
  }
  // From here on the look of the text decides, which is valid for plain scalars only. Quoted and
  // block scalars remain texts, even "null" or "12".
  if (e.style != ScalarStyle::Plain) return nlohmann::json(std::string(t));
  if (t.empty() || yaml::is_null_text(t)) return nlohmann::json(nullptr);
  if (auto b = yaml::parse_bool(t)) return nlohmann::json(*b);
  // Texts that `digits_but_not_number` picks out skip the number parsing and are kept as they are
  // written.
  if (!yaml::digits_but_not_number(t))
    if (auto n = number(t)) return *n;
  return nlohmann::json(std::string(t));
}

// `undeciphered`: where a WebDAV field that cannot be deciphered is noted instead of failing.
ReadResult<IZelto> visit_map_yaml(Walker& w, std::optional<std::uint32_t> map,
                                  std::vector<encrypt::UndecipheredField>* undeciphered) {
  IZelto out;
  // No mapping means a file without settings: the default record, not an error.
  if (!map) return out;
  const Event& m = w.ev(*map);
  std::array<bool, IZelto::kFieldCount> given{};
  ZY_TRY(w.entries(*map, ".", [&](std::string_view key, std::optional<std::string_view> key_path, std::uint32_t v) -> ReadStatus {
    auto field = IZelto::field_key(key);
    if (!field) return {};
    // Only known fields are tracked, so an unknown key may occur more than once. A repeated field
    // is reported at the start of the settings mapping.
    if (given[*field])
      return std::unexpected(ReadError(fmt::format("duplicate field `{}`", key), m.mark).locate(m.mark, "."));
    given[*field] = true;
    const std::string path(key_path.value_or("?"));
    return detail::visit_field(out, *field, [&](auto kind, auto& member) -> ReadStatus {
      constexpr ZeltoKind K = decltype(kind)::value;
      using M = std::decay_t<decltype(member)>;
      if constexpr (K == ZeltoKind::DnsMap) {
        member = ZY_TRY(read_dns_map(w, v, path));
      } else if constexpr (K == ZeltoKind::Webdav) {
        // Absence is tested before deciphering, so a null never reaches `decipher_field`.
        std::uint32_t r = ZY_TRY(w.resolve(v, path));
        if (ZY_TRY(w.absent(r, path))) {
          member.reset();
        } else {
          std::string stored = ZY_TRY(w.scalar_text(r, path));
          // Outside the encryption scope the stored text is taken as it stands, the counterpart of
          // what `serialize_encrypted_yaml` writes there.
          if (!encrypt::encryption_active()) {
            member = std::move(stored);
          } else {
            auto plain = encrypt::decipher_field(stored);
            if (plain) {
              member = std::move(*plain);
            } else if (undeciphered) {
              // The member stays absent and reading goes on with the next entry; the caller learns
              // the field's key and the message from the list.
              undeciphered->push_back({std::string(key), plain.error().message()});
            } else {
              // Deciphering errors have no place of their own: told where the settings begin.
              return std::unexpected(ReadError(plain.error().message()).locate(m.mark, "."));
            }
          }
        }
      } else {
        using T = typename M::value_type;
        // The kinds left all share the null forms, which `optional_value` handles before the
        // lambda runs. The lambda then sees only a resolved node that stands for a value; a null
        // for the Json kind therefore means absent, not a stored JSON null.
        member = ZY_TRY(optional_value<T>(w, v, path, [&](std::uint32_t r) -> ReadResult<T> {
          if constexpr (K == ZeltoKind::Text) {
            return w.scalar_text(r, path);
          } else if constexpr (K == ZeltoKind::Bool) {
            return w.boolean(r, path);
          } else if constexpr (K == ZeltoKind::U64) {
            return w.integer<std::uint64_t>(r, "u64", path);
          } else if constexpr (K == ZeltoKind::Size) {
            return w.integer<std::uint64_t>(r, "usize", path);
          } else if constexpr (K == ZeltoKind::U16) {
            return w.integer<std::uint16_t>(r, "u16", path);
          } else if constexpr (K == ZeltoKind::U8) {
            return w.integer<std::uint8_t>(r, "u8", path);
          } else if constexpr (K == ZeltoKind::I16) {
            return w.integer<std::int16_t>(r, "i16", path);
          } else if constexpr (K == ZeltoKind::I32) {
            return w.integer<std::int32_t>(r, "i32", path);
          } else if constexpr (K == ZeltoKind::TextList) {
            return read_text_list(w, r, path);
          } else if constexpr (K == ZeltoKind::TestList) {
            return read_test_list(w, r, path);
          } else if constexpr (K == ZeltoKind::Theme) {
            if (w.ev(r).kind != NodeKind::Mapping) return std::unexpected(w.invalid_type(r, "struct IZeltoTheme", path));
            return read_text_record<IZeltoTheme>(w, r, path);
          } else {
            return read_json_value(w, r, path);
          }
        }));
      }
      return {};
    });
  }));
  return out;
}

// --- writing ---

Status emit_text(yaml::Emitter& e, const OptText& v) { return v ? e.string(*v) : e.null(); }

// Recurses through arrays and objects. Signed and unsigned integers have separate cases, so values
// above the int64_t range keep their digits.
Status emit_json(yaml::Emitter& e, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
    case T::binary: return e.null();
    case T::boolean: return e.boolean(j.get<bool>());
    case T::number_unsigned: return e.unsigned_integer(j.get<std::uint64_t>());
    case T::number_integer: return e.integer(j.get<std::int64_t>());
    // The formatted number goes out as a plain scalar, since quoting it would turn it into a text
    // on the next reading.
    case T::number_float: {
      std::string s;
      json::append_float(s, j.get<double>());
      return e.scalar(s, ScalarStyle::Plain);
    }
    case T::string: return e.string(j.get_ref<const std::string&>());
    case T::array: {
      TVN_TRY(e.begin_sequence());
      for (const auto& x : j) TVN_TRY(emit_json(e, x));
      return e.end_sequence();
    }
    case T::object: {
      TVN_TRY(e.begin_mapping());
      for (const auto& [k, x] : j.items()) {
        TVN_TRY(e.string(k));
        TVN_TRY(emit_json(e, x));
      }
      return e.end_mapping();
    }
  }
  return e.null();
}

// Absent members are written as null, so each key of the record appears in the file, in
// declaration order.
template <class Rec>
Status emit_text_record(yaml::Emitter& e, const Rec& r) {
  TVN_TRY(e.begin_mapping());
  for (std::size_t i = 0; i < detail::kTextRecordKeys<Rec>.size(); ++i) {
    TVN_TRY(e.string(detail::kTextRecordKeys<Rec>[i]));
    TVN_TRY(emit_text(e, detail::text_member(r, i)));
  }
  return e.end_mapping();
}

// The WebDAV hook: the plain text outside the scope, its cipher text inside.
Status serialize_encrypted_yaml(yaml::Emitter& e, const OptText& v) {
  // Inside the scope the optional is handed over as a whole and the result is written as a text;
  // this branch itself writes no null.
  if (!encrypt::encryption_active()) return emit_text(e, v);
  auto cipher = encrypt::encipher_field(v);
  if (!cipher) return std::unexpected(std::move(cipher).error());
  return e.string(*cipher);
}

}  // namespace

namespace {

// Shared by both public readers. `undeciphered` decides how a failed deciphering ends: a null
// pointer makes it an error, a list collects it.
ReadResult<IZelto> read_root(const yaml::Document& doc, yaml::Budget& budget, std::optional<std::uint32_t> root,
                             std::vector<encrypt::UndecipheredField>* undeciphered) {
  Walker w(doc, budget);
  // A document without content gives the default record.
  if (!root || doc.empty()) return visit_map_yaml(w, std::nullopt, undeciphered);
  std::uint32_t r = ZY_TRY(w.resolve(*root, "."));
  const Event& e = w.ev(r);
  if (e.kind == NodeKind::Mapping) {
    ZY_TRY(w.enter(r, "."));
    // Has to live until `visit_map_yaml` returns, since the settings mapping's children are read
    // inside that call.
    yaml::DepthGuard level(budget);
    return visit_map_yaml(w, r, undeciphered);
  }
  // A root with nothing written counts as empty settings, while a root of "~" is an invalid type.
  if (w.empty_plain(e)) return visit_map_yaml(w, std::nullopt, undeciphered);
  return std::unexpected(w.invalid_type(r, "struct IZelto", "."));
}

}  // namespace

// The strict form: one field that cannot be deciphered fails the whole reading.
yaml::ReadResult<IZelto> IZelto::deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                                  std::optional<std::uint32_t> root) {
  return read_root(doc, budget, root, nullptr);
}

// Lenient about deciphering only. Syntax, type and duplicate errors still fail, and the list may
// then already hold entries noted before the error.
yaml::ReadResult<IZelto> IZelto::deserialize_yaml(const yaml::Document& doc, yaml::Budget& budget,
                                                  std::optional<std::uint32_t> root,
                                                  std::vector<encrypt::UndecipheredField>& undeciphered) {
  return read_root(doc, budget, root, &undeciphered);
}

// Writes the fields in table order, with i choosing both the table entry and the member. Each key
// must be followed by exactly one value, so every branch after the key emits one, null included,
// or returns an error that ends the writing.
Result<std::string> IZelto::serialize_yaml() const {
  yaml::Emitter e;
  TVN_TRY(e.begin_mapping());
  const auto& table = fields();
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    Status s = detail::visit_field(*this, i, [&](auto kind, const auto& m) -> Status {
      constexpr ZeltoKind K = decltype(kind)::value;
      // Has to come before the key is emitted, as a key cannot be taken back.
      if (table[i].left_out_when_absent && detail::holds_nothing(m)) return {};
      TVN_TRY(e.string(table[i].key));
      if constexpr (K == ZeltoKind::Text) {
        return emit_text(e, m);
      } else if constexpr (K == ZeltoKind::Webdav) {
        return serialize_encrypted_yaml(e, m);
      } else if constexpr (K == ZeltoKind::Bool) {
        return m ? e.boolean(*m) : e.null();
      } else if constexpr (K == ZeltoKind::I16 || K == ZeltoKind::I32) {
        return m ? e.integer(*m) : e.null();
      } else if constexpr (K == ZeltoKind::U64 || K == ZeltoKind::Size || K == ZeltoKind::U16 || K == ZeltoKind::U8) {
        return m ? e.unsigned_integer(*m) : e.null();
      } else if constexpr (K == ZeltoKind::TextList) {
        // Null for an absent list, an empty sequence for an empty one, so the two remain apart
        // when read back.
        if (!m) return e.null();
        TVN_TRY(e.begin_sequence());
        for (const auto& s : *m) TVN_TRY(e.string(s));
        return e.end_sequence();
      } else if constexpr (K == ZeltoKind::Theme) {
        return m ? emit_text_record(e, *m) : e.null();
      } else if constexpr (K == ZeltoKind::TestList) {
        if (!m) return e.null();
        TVN_TRY(e.begin_sequence());
        for (const auto& item : *m) TVN_TRY(emit_text_record(e, item));
        return e.end_sequence();
      } else if constexpr (K == ZeltoKind::Json) {
        return m ? emit_json(e, *m) : e.null();
      } else if constexpr (K == ZeltoKind::DnsMap) {
        TVN_TRY(e.begin_mapping());
        for (const auto& [uid, entry] : m) {
          TVN_TRY(e.string(uid));
          TVN_TRY(e.begin_mapping());
          TVN_TRY(e.string("enabled"));
          TVN_TRY(e.boolean(entry.enabled));
          // Left out when absent; `read_dns_entry` reads a missing confirmation as absent again.
          if (entry.confirmation) {
            TVN_TRY(e.string("confirmation"));
            TVN_TRY(e.string(*entry.confirmation));
          }
          TVN_TRY(e.end_mapping());
        }
        return e.end_mapping();
      }
    });
    if (!s) return std::unexpected(std::move(s).error());
  }
  TVN_TRY(e.end_mapping());
  return e.take();
}

// Parsing keeps a syntax error in the document instead of failing, so the fields are read first
// and their errors take precedence. A syntax error and then a second document are tested
// afterwards; either one rejects the text even if a full record was read. The record owns its
// texts, so it may outlive `doc` and `budget`.
Result<IZelto> IZelto::from_yaml_text(std::string_view text) {
  yaml::Document doc = yaml::Document::parse(text);
  yaml::Budget budget(doc);
  auto record = deserialize_yaml(doc, budget, doc.root());
  if (!record) return fail(record.error().text());
  if (doc.syntax_error()) return fail(doc.syntax_error()->text);
  if (doc.has_more_documents()) return fail(std::string(yaml::kMoreThanOneDocument));
  return std::move(*record);
}

}  // namespace tolvane::config
