/*
 * Turns the bytes of a web response, whose encoding is known only from a byte-order mark or a
 * label, into UTF-8 text. A charset is first cut out of a Content-Type value, then matched against
 * the label table to get an encoding name, and that name picks the decoder: the UTF-8 reader, one
 * of two small hand-written rules, or an ICU converter found through a second table. ICU output
 * passes through UTF-16LE bytes on its way to UTF-8. Decoding has no error result: malformed
 * input, an unknown label and a converter that cannot be opened each still lead to some text. The
 * tables are constant and a converter is opened per call, so calls share no changing state.
 */
#include "libs/encoding/web-decode.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <memory>
#include <vector>

#include "libs/base/ascii.h"
#include "libs/base/space.h"
#include "libs/base/utf8.h"
#include "libs/encoding/utf16.h"

namespace tolvane::encoding {
namespace {

// One row of a lookup table from name to name. Both tables below use it, with the columns shifted
// by one step: what is the result in kLabels is the search key in kConverters.
struct Label {
  // The search key. In kLabels it must be written in lower case, because web_encoding_for_label
  // lower-cases its input and then compares exactly.
  std::string_view label;
  // The result: an encoding name in kLabels, an ICU converter name in kConverters. An encoding
  // name must be spelled the same in both tables and in the comparisons in web_decode, as these
  // are case-sensitive.
  std::string_view encoding;
};

// The Encoding Standard's labels, each with the name of the encoding it stands for.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter that decodes each legacy encoding as the standard does. ICU ships no
// ISO-8859-16 table, so that one encoding has no converter.
constexpr Label kConverters[] = {
    {"IBM866", "IBM866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},   {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"KOI8-R", "KOI8-R"},           {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},     {"windows-874", "windows-874"}, {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"}, {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"}, {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "gb18030"},             {"gb18030", "gb18030"},         {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},           {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},      {"UTF-16BE", "UTF-16BE"},       {"UTF-16LE", "UTF-16LE"},
};

// U+FFFD as its three UTF-8 bytes, ready to be appended to output text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where no converter exists: ASCII stays, every other byte is one U+FFFD.
std::string ascii_or_replacement(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // The cast matters where char is signed: there a byte such as 0xE9 is negative and would pass
    // for ASCII. With it, the four bytes 63 61 66 E9 give "caf" followed by one U+FFFD.
    if (static_cast<unsigned char>(c) < 0x80) out += c;
    else out += kReplacement;
  }
  return out;
}

// Decodes with the ICU converter listed for the encoding, in three steps: bytes to UTF-16 units,
// units to little-endian bytes, those bytes to UTF-8. Whenever ICU cannot do its part, the whole
// input goes through ascii_or_replacement instead, so the caller gets text in every case.
std::string decode_with_icu(std::string_view bytes, std::string_view encoding) {
  std::string_view converter;
  // Several encodings are read with a wider or shared converter: GBK uses gb18030, EUC-KR uses
  // windows-949, and ISO-8859-8-I uses the ISO-8859-8 table.
  for (const Label& c : kConverters)
    if (c.label == encoding) converter = c.encoding;
  // ISO-8859-16 ends here: it has a label but no row in kConverters.
  if (converter.empty()) return ascii_or_replacement(bytes);
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open needs a NUL-terminated name, which a string_view does not promise, hence the
  // temporary string. The unique_ptr closes the converter on each way out of the function.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(std::string(converter).c_str(), &status),
                                                         &ucnv_close);
  if (U_FAILURE(status) || !cnv) return ascii_or_replacement(bytes);
  // Malformed and unmapped input becomes U+FFFD (ICU's substitution towards Unicode).
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // A first guess at the size, not a limit, since the loop below grows the buffer when needed. Ten
  // bytes get 36 units; the added 16 keep the buffer from being empty for empty input.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  // ucnv_toUnicode moves this pointer past what it has consumed, so it is set once, outside the
  // loop, and a further round goes on where the last one stopped.
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  // The units written so far; the write position is taken anew from it after each growth, so no
  // pointer into the old buffer outlives it.
  std::size_t count = 0;
  status = U_ZERO_ERROR;
  for (;;) {
    UChar* target = units.data() + count;
    // The flush argument is true because all the input is present: a multi-byte sequence cut off
    // at the end is then treated as malformed instead of being held back for more bytes.
    ucnv_toUnicode(cnv.get(), &target, units.data() + units.size(), &source, source_end, nullptr, true, &status);
    count = static_cast<std::size_t>(target - units.data());
    // A full buffer is the only reason for another round; success and every other error leave the
    // loop.
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    units.resize(units.size() * 2);
    // ICU functions return at once when they are handed a failing status, so without this reset
    // the next round would convert nothing.
    status = U_ZERO_ERROR;
  }
  // Units already converted are thrown away here, and the fallback starts again from the first
  // input byte.
  if (U_FAILURE(status)) return ascii_or_replacement(bytes);
  std::string le;
  le.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // Low byte first, whatever the byte order of the machine: the unit 0x4E2D is written as 2D 4E,
    // the order utf8_from_utf16le reads.
    le += static_cast<char>(units[i] & 0xFF);
    le += static_cast<char>(units[i] >> 8);
  }
  return utf8_from_utf16le(le);
}

// Bytes 0x80 to 0xFF as U+F780 to U+F7FF, the rest as ASCII.
std::string decode_user_defined(std::string_view bytes) {
  // The result can be taken back to the original bytes, since each high byte has its own code
  // point: 0xA5 gives 0xF780 + 0x25, which is U+F7A5.
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) out += c;
    else append_utf8(out, static_cast<char32_t>(0xF780 + (b - 0x80)));
  }
  return out;
}

}  // namespace

// Maps a label to its encoding name, or nullopt when the table lacks it. The returned view points
// into the constant table, so it stays valid after the caller's label is gone.
std::optional<std::string_view> web_encoding_for_label(std::string_view label) {
  std::string key = ascii_lower(trim_web_space(label));
  // The result may name a different encoding than the label suggests: "latin1" and "ascii" both
  // give "windows-1252".
  for (const Label& l : kLabels)
    if (l.label == key) return l.encoding;
  return std::nullopt;
}

// Finds the charset parameter of a Content-Type value and returns it as written, without checking
// that it is a known label; web_encoding_for_label does that later.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  // The search starts at the first semicolon, so the media type itself is never examined, and a
  // value without parameters gives nullopt.
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_web_space(rest.substr(0, next));
    // Moves on before any of the checks below can continue the loop; otherwise a skipped parameter
    // would be read again forever. In "text/html; charset=gbk; x=1" semi is 9 and next is 12, so
    // semi becomes 9 + 1 + 12 = 22, the second semicolon.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequals(trim_web_space(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_web_space(param.substr(eq + 1));
    // Removes one pair of surrounding quotes. The length check keeps a lone quote from counting as
    // both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The first charset parameter decides even when it is empty: "a/b; charset=; charset=gbk"
    // gives nullopt, not "gbk".
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// Decodes a whole body to UTF-8, choosing the encoding by mark, then by label, then by the UTF-8
// default.
std::string web_decode(std::string_view bytes, std::optional<std::string_view> label) {
  // The byte-order mark wins over the label.
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  // The two mark bytes are cut off so that they do not show up in the text.
  if (bytes.starts_with("\xFE\xFF")) return decode_with_icu(bytes.substr(2), "UTF-16BE");
  if (bytes.starts_with("\xFF\xFE")) return decode_with_icu(bytes.substr(2), "UTF-16LE");
  // Stays in force both when no label is given and when the label is unknown.
  std::string_view encoding = "UTF-8";
  if (label) {
    if (auto found = web_encoding_for_label(*label)) encoding = *found;
  }
  if (encoding == "UTF-8") return utf8_lossy(bytes);
  // A body in one of these encodings is not decoded at all: however long it is, it becomes a
  // single U+FFFD, and only an empty one stays empty.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  // This case, like UTF-8 above, must be settled before the ICU call: neither has a row in
  // kConverters, so every non-ASCII byte would end up as U+FFFD.
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  return decode_with_icu(bytes, encoding);
}

}  // namespace tolvane::encoding
