/*
 * Parses a reply body strictly and reads one member out of it into a typed record. The readers
 * differ in key, member type and the form name used in error texts; read_single holds the rules
 * they share. The Netflix reply nests three such records, so both the object and the list form are
 * accepted at every level: [[[["JP"]]]] reads like {"targets":[{"location":{"country":"JP"}}]}.
 */
#include "libs/media-unlock/reply-records.h"

#include <fmt/format.h>

#include "libs/json/decode.h"
#include "libs/json/reader.h"

namespace tolvane::media_unlock {
namespace {

// A record of one required member: an object holding its key once, or a list of one element.
template <class T, class F>
Result<T> read_single(const json::Value& v, std::string_view form, std::string_view key, F&& read_member) {
  // The loop goes through all members before the value is read, so a repeated key is reported even
  // when its first value has the wrong type.
  if (v.is_object()) {
    const json::Member* found = nullptr;
    for (const json::Member& m : v.members()) {
      if (m.key != key) continue;
      if (found) return std::unexpected(json::duplicate_field(m));
      found = &m;
    }
    if (!found) return std::unexpected(json::missing_field(v, key));
    return read_member(found->value);
  }
  if (v.is_array()) {
    const json::Array& items = v.items();
    if (items.empty()) return std::unexpected(json::invalid_length(v, 0, fmt::format("{} with 1 element", form)));
    // The error is placed at the second element, the first thing that does not belong.
    if (items.size() > 1) return std::unexpected(json::trailing_characters(items[1]));
    return read_member(items.front());
  }
  // A bare string, number, boolean or null is neither form, and the error names the record that
  // was expected.
  return std::unexpected(json::invalid_type(v, form));
}

template <class T, class F>
Result<T> read_text_record(std::string_view body, std::string_view form, std::string_view key, F&& wrap) {
  // The parsed document stays alive in this frame while read_single and the callback work on
  // references into it; the record takes its own string.
  json::Value doc = TVN_TRY(json::parse_strict(body));
  return read_single<T>(doc, form, key, [&](const json::Value& member) -> Result<T> {
    std::string text = TVN_TRY(json::read_string(member));
    return wrap(std::move(text));
  });
}

Result<FastLocation> read_location(const json::Value& v) {
  return read_single<FastLocation>(v, "struct FastLocation", "country", [](const json::Value& m) -> Result<FastLocation> {
    return FastLocation{TVN_TRY(json::read_string(m))};
  });
}

Result<FastTarget> read_target(const json::Value& v) {
  return read_single<FastTarget>(v, "struct FastTarget", "location", [](const json::Value& m) -> Result<FastTarget> {
    return FastTarget{TVN_TRY(read_location(m))};
  });
}

}  // namespace

namespace bahamut {
Result<DeviceResponse> read_device_response(std::string_view body) {
  return read_text_record<DeviceResponse>(body, "struct DeviceResponse", "deviceid",
                                          [](std::string t) { return DeviceResponse{std::move(t)}; });
}
}  // namespace bahamut

namespace disney {
Result<DeviceResponse> read_device_response(std::string_view body) {
  return read_text_record<DeviceResponse>(body, "struct DeviceResponse", "assertion",
                                          [](std::string t) { return DeviceResponse{std::move(t)}; });
}
}  // namespace disney

Result<TokenResponse> read_token_response(std::string_view body) {
  return read_text_record<TokenResponse>(body, "struct TokenResponse", "refresh_token",
                                         [](std::string t) { return TokenResponse{std::move(t)}; });
}

Result<BilibiliResponse> read_bilibili_response(std::string_view body) {
  json::Value doc = TVN_TRY(json::parse_strict(body));
  return read_single<BilibiliResponse>(doc, "struct BilibiliResponse", "code",
                                       [](const json::Value& m) -> Result<BilibiliResponse> {
                                         // Only an integer passes: -10403 is read, while 0.5 and
                                         // the text "0" fail.
                                         return BilibiliResponse{TVN_TRY(json::read_int<std::int64_t>(m))};
                                       });
}

Result<FastResponse> read_fast_response(std::string_view body) {
  json::Value doc = TVN_TRY(json::parse_strict(body));
  return read_single<FastResponse>(doc, "struct FastResponse", "targets", [](const json::Value& m) -> Result<FastResponse> {
    // The type is checked before items() is used, so a targets member that is not a list ends as
    // an error.
    TVN_TRY(json::expect_array(m));
    FastResponse out;
    // The first target that cannot be read fails the whole reply, and no partial list is returned.
    // An empty list succeeds with no targets.
    for (const json::Value& item : m.items()) out.targets.push_back(TVN_TRY(read_target(item)));
    return out;
  });
}

}  // namespace tolvane::media_unlock
