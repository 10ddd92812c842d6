// The JSON codecs of the settings record: the compact answer for the front end and the reader of
// a settings patch payload (a parsed value tree, by key or by position).
#include <fmt/format.h>

#include "libs/json/decode.h"
#include "libs/json/reader.h"
#include "libs/json/writer.h"
#include "src/config/encrypt.h"
#include "src/config/zelto-fields.h"
#include "src/config/zelto.h"

namespace tolvane::config {

namespace {

using json::Value;

// Absent becomes null. Bool has its own branch before the sign test: `std::is_signed_v<bool>` is
// false, so a flag would otherwise be written as the number 1 or 0. The narrower integers are
// widened to 64 bits by sign, so an `int16_t` of -5 goes out as the `int64_t` -5.
template <class T>
void write_opt(json::Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(*v);
  } else if constexpr (std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(*v));
  } else {
    w.number(static_cast<std::uint64_t>(*v));
  }
}

void write_text(json::Writer& w, const OptText& v) {
  if (v)
    w.string(*v);
  else
    w.null();
}

// An absent list and an empty one stay distinct: the first is written as null, the second as [].
void write_list(json::Writer& w, const std::optional<std::vector<std::string>>& v) {
  if (!v) return void(w.null());
  w.begin_array();
  for (const auto& s : *v) w.string(s);
  w.end_array();
}

// Writes each key of the record, with null for an absent text. The order is that of
// kTextRecordKeys, the same one `read_sub` uses when a record comes as an array.
template <class Rec>
void write_sub(json::Writer& w, const Rec& r) {
  w.begin_object();
  for (std::size_t i = 0; i < detail::kTextRecordKeys<Rec>.size(); ++i) {
    w.key(detail::kTextRecordKeys<Rec>[i]);
    write_text(w, detail::text_member(r, i));
  }
  w.end_object();
}

// --- reading ---

Result<OptText> read_opt_text(const Value& v) {
  // Null and a missing key end alike for a text member: the optional is empty.
  if (v.is_null()) return OptText();
  return OptText(TVN_TRY(json::read_string(v)));
}

// A sub-record of optional texts, by key or by position.
template <class Rec>
Result<Rec> read_sub(const Value& v, std::string_view name) {
  Rec out;
  constexpr std::size_t count = detail::kTextRecordKeys<Rec>.size();
  if (v.is_object()) {
    // By key: a key that matches no member is ignored, and members the object does not mention
    // stay absent. The inner loop assigns on each match, so if a key occurs twice the later value
    // stands.
    for (const auto& m : v.members())
      for (std::size_t i = 0; i < count; ++i)
        if (detail::kTextRecordKeys<Rec>[i] == m.key) detail::text_member(out, i) = TVN_TRY(read_opt_text(m.value));
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    // By position the array must have exactly `count` items, with null for an absent text. With 3
    // of 5 items, the loop reads 0 to 2 and fails at i = 3, which is also the length the error
    // reports.
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= items.size())
        return std::unexpected(json::invalid_length(v, i, fmt::format("{} with {} elements", name, count)));
      detail::text_member(out, i) = TVN_TRY(read_opt_text(items[i]));
    }
    // Tested only after the known positions were read, so a bad item among them is reported before
    // the excess length.
    if (items.size() > count)
      return std::unexpected(json::invalid_length(v, items.size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(json::invalid_type(v, name));
}

Result<ProfileDnsSettings> read_dns_entry(const Value& v) {
  constexpr std::string_view name = "struct ProfileDnsSettings";
  ProfileDnsSettings out;
  if (v.is_object()) {
    // `enabled` is a plain bool with no absent state, so the flag records whether the key was met;
    // without it a missing key would pass silently.
    bool have_enabled = false;
    for (const auto& m : v.members()) {
      if (m.key == "enabled") {
        out.enabled = TVN_TRY(json::read_bool(m.value));
        have_enabled = true;
      } else if (m.key == "confirmation") {
        out.confirmation = TVN_TRY(read_opt_text(m.value));
      }
    }
    if (!have_enabled) return std::unexpected(json::missing_field(v, "enabled"));
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    // Unlike `read_sub`, a short array can do here: [true] gives an entry without a confirmation,
    // while [] fails because `enabled` has no value to fall back on.
    if (items.empty()) return std::unexpected(json::invalid_length(v, 0, "struct ProfileDnsSettings with 2 elements"));
    out.enabled = TVN_TRY(json::read_bool(items[0]));
    if (items.size() > 1) out.confirmation = TVN_TRY(read_opt_text(items[1]));
    if (items.size() > 2) return std::unexpected(json::invalid_length(v, items.size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(json::invalid_type(v, name));
}

// One field's value by its kind; `null` leaves an optional field absent.
template <ZeltoKind K, class M>
Status read_field(detail::KindTag<K>, M& member, const Value& v) {
  if constexpr (K == ZeltoKind::DnsMap) {
    // The map is not optional, so null is refused here, where the plain optional kinds below take
    // it as absent.
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    // Emptied first so that a map given twice is replaced by the later one, not merged with it.
    member.clear();
    for (const auto& m : v.members()) member[m.key] = TVN_TRY(read_dns_entry(m.value));
    return {};
  } else if constexpr (K == ZeltoKind::Webdav) {
    // Handled ahead of the null test below, so the encryption hook sees every value of these
    // fields, null included.
    member = TVN_TRY(encrypt::deserialize_encrypted_json(v));
    return {};
  } else {
    // Holds for the Json kind too: a null there resets the optional and is not stored as a JSON
    // null inside it.
    if (v.is_null()) {
      member.reset();
      return {};
    }
    if constexpr (K == ZeltoKind::Text) {
      member = TVN_TRY(json::read_string(v));
    } else if constexpr (K == ZeltoKind::Bool) {
      member = TVN_TRY(json::read_bool(v));
    } else if constexpr (K == ZeltoKind::Size) {
      member = TVN_TRY(json::read_usize(v));
    } else if constexpr (K == ZeltoKind::U64 || K == ZeltoKind::U16 || K == ZeltoKind::U8 ||
                         K == ZeltoKind::I16 || K == ZeltoKind::I32) {
      member = TVN_TRY(json::read_int<typename M::value_type>(v));
    } else if constexpr (K == ZeltoKind::TextList) {
      member = TVN_TRY(json::read_string_list(v));
    } else if constexpr (K == ZeltoKind::Theme) {
      member = TVN_TRY(read_sub<IZeltoTheme>(v, "struct IZeltoTheme"));
    } else if constexpr (K == ZeltoKind::TestList) {
      if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
      // Collected apart, so the member changes only once every item has been read.
      std::vector<IZeltoTestItem> items;
      for (const auto& e : v.items()) {
        if (!e.is_object() && !e.is_array()) return std::unexpected(json::invalid_type(e, "struct IZeltoTestItem"));
        items.push_back(TVN_TRY(read_sub<IZeltoTestItem>(e, "struct IZeltoTestItem")));
      }
      member = std::move(items);
    } else if constexpr (K == ZeltoKind::Json) {
      member = json::to_nlohmann(v);
    }
    return {};
  }
}

}  // namespace

// Goes through the fields by index, using the same i for the table entry and for the member
// `visit_field` picks, so both must keep the same order. The first field that fails ends the
// writing and its error replaces the text.
Result<std::string> IZelto::serialize_json() const {
  json::Writer w;
  w.begin_object();
  const auto& table = fields();
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    Status s = detail::visit_field(*this, i, [&](auto kind, const auto& m) -> Status {
      constexpr ZeltoKind K = decltype(kind)::value;
      // Only fields flagged in the table vanish when they hold nothing; the other optionals keep
      // their key and show null.
      if (table[i].left_out_when_absent && detail::holds_nothing(m)) return {};
      w.key(table[i].key);
      if constexpr (K == ZeltoKind::Text) {
        write_text(w, m);
      } else if constexpr (K == ZeltoKind::Webdav) {
        // The key is already written at this point; the hook adds the value itself and its status
        // becomes that of the field.
        return encrypt::serialize_encrypted_json(m, w);
      } else if constexpr (K == ZeltoKind::TextList) {
        write_list(w, m);
      } else if constexpr (K == ZeltoKind::Theme) {
        if (m)
          write_sub(w, *m);
        else
          w.null();
      } else if constexpr (K == ZeltoKind::TestList) {
        // The comma expression writes the null and returns success in one statement.
        if (!m) return void(w.null()), Status{};
        w.begin_array();
        for (const auto& item : *m) write_sub(w, item);
        w.end_array();
      } else if constexpr (K == ZeltoKind::Json) {
        if (m)
          w.value(*m);
        else
          w.null();
      } else if constexpr (K == ZeltoKind::DnsMap) {
        w.begin_object();
        for (const auto& [uid, entry] : m) {
          // The answer always carries both fields, a missing confirmation as null; the settings
          // file leaves it out.
          w.key(uid).begin_object().key("enabled").boolean(entry.enabled).key("confirmation");
          if (entry.confirmation)
            w.string(*entry.confirmation);
          else
            w.null();
          w.end_object();
        }
        w.end_object();
      } else {
        write_opt(w, m);
      }
      return {};
    });
    if (!s) return std::unexpected(std::move(s).error());
  }
  w.end_object();
  return w.take();
}

// Starts from a default record and sets only the fields named in the object, so the rest keep
// their initial state. Unknown keys are skipped without looking at their values.
Result<IZelto> IZelto::visit_map_json(const Value& object) {
  IZelto out;
  for (const auto& m : object.members()) {
    auto field = field_key(m.key);
    if (!field) continue;
    TVN_TRY(detail::visit_field(out, *field, [&](auto kind, auto& member) { return read_field(kind, member, m.value); }));
  }
  return out;
}

Result<IZelto> IZelto::deserialize_json(const Value& payload) {
  if (payload.is_object()) return visit_map_json(payload);
  if (!payload.is_array()) return std::unexpected(json::invalid_type(payload, "struct IZelto"));
  IZelto out;
  const auto& items = payload.items();
  const auto& table = fields();
  // Apart from the map, each position must be present. If the map is at position p and the array
  // has p items, p is passed over and the error comes at p + 1, unless the map is the last field.
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (i >= items.size()) {
      // Running out exactly at the map gives it its empty value; the next position then decides.
      if (table[i].kind == ZeltoKind::DnsMap) continue;
      return std::unexpected(json::invalid_length(payload, i, "struct IZelto with 69 elements"));
    }
    TVN_TRY(detail::visit_field(out, i, [&](auto kind, auto& member) { return read_field(kind, member, items[i]); }));
  }
  if (items.size() > kFieldCount)
    return std::unexpected(json::invalid_length(payload, items.size(), "fewer elements in array"));
  return out;
}

// Converted to the reader's own value type first, so both payload forms share the same rules and
// error texts.
Result<IZelto> IZelto::deserialize_json(const nlohmann::json& payload) {
  return deserialize_json(json::from_nlohmann(payload));
}

}  // namespace tolvane::config
