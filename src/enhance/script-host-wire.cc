/*
 * Turns script requests and answers into flat byte records and back. The encoders append a magic,
 * then numbers and texts; the decoders walk the same sequence through a `Reader`, a view of the
 * unread bytes that shrinks from the front. No field is named in a record, so a change to the
 * order of writes needs the same change in the reads. With the bulky text last, a decoder can move
 * the whole input string into its result and cut off the front.
 */
#include "src/enhance/script-host-wire.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tolvane::enhance {
namespace {

constexpr std::string_view kRequestMagic = "TVSQ2";
constexpr std::string_view kAnswerMagic = "TVSA2";

// The eight bytes go out in the machine's own order, so both ends must share it.
void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
void put_text(std::string& out, std::string_view t) {
  put_u64(out, t.size());
  out.append(t);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool magic(std::string_view m) {
    if (!rest_.starts_with(m)) return false;
    rest_.remove_prefix(m.size());
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (rest_.size() < 8) return false;
    std::memcpy(&v, rest_.data(), 8);
    rest_.remove_prefix(8);
    return true;
  }
  bool text(std::string& t) {
    std::uint64_t n = 0;
    // `u64` has already dropped the prefix, so `n` is held against the text bytes alone: with 3
    // left, 3 passes and 4 fails.
    if (!u64(n) || n > rest_.size()) return false;
    t.assign(rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  // The last text, left where it is: its length, checked to be exactly what remains.
  bool last_text_size(std::size_t& n) {
    std::uint64_t v = 0;
    if (!u64(v) || v != rest_.size()) return false;
    n = v;
    return true;
  }
  [[nodiscard]] bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string encode_host_request(const ScriptHostRequest& r) {
  std::string out(kRequestMagic);
  // The magic (5), four numbers (32) and three length prefixes (24) make 61 bytes, so 64 covers
  // the fixed part without regrowth.
  out.reserve(64 + r.script.size() + r.profile_name.size() + r.config_json.size());
  put_u64(out, static_cast<std::uint64_t>(r.mode));
  put_u64(out, std::bit_cast<std::uint64_t>(r.limits.time_limit_seconds));
  put_u64(out, r.limits.memory_limit_bytes);
  put_u64(out, r.stop_at_bytes);
  put_text(out, r.script);
  put_text(out, r.profile_name);
  put_text(out, r.config_json);
  return out;
}

Result<ScriptHostRequest> decode_host_request(std::string bytes) {
  Reader in(bytes);
  ScriptHostRequest r;
  std::uint64_t mode = 0, seconds = 0, memory = 0, stop_at = 0;
  std::size_t config_size = 0;
  if (!in.magic(kRequestMagic) || !in.u64(mode) || !in.u64(seconds) || !in.u64(memory) || !in.u64(stop_at) ||
      !in.text(r.script) || !in.text(r.profile_name) || !in.last_text_size(config_size))
    return fail("malformed script request");
  // The configuration, the bulk of the request, keeps the request's own memory.
  r.config_json = std::move(bytes);
  // Counted from the tail: a 100-byte record with a 30-byte configuration loses its first 70. `in`
  // views the moved string, so nothing may be read through it from here on.
  r.config_json.erase(0, r.config_json.size() - config_size);
  // Compared at full width before the cast: 257 narrowed to the enum's unsigned char would pass as
  // `Run`.
  if (mode != static_cast<std::uint64_t>(ScriptHostRequest::Mode::Run) &&
      mode != static_cast<std::uint64_t>(ScriptHostRequest::Mode::Check))
    return fail("malformed script request");
  r.mode = static_cast<ScriptHostRequest::Mode>(mode);
  r.limits.time_limit_seconds = std::bit_cast<double>(seconds);
  r.limits.memory_limit_bytes = memory;
  r.stop_at_bytes = stop_at;
  return r;
}

std::string encode_host_answer_head(const ScriptHostAnswer& a) {
  std::string out(kAnswerMagic);
  put_u64(out, a.ok ? 1 : 0);
  put_u64(out, a.logs.size());
  for (const auto& line : a.logs) {
    put_text(out, line.level);
    put_text(out, line.text);
  }
  // A negative count survives the unsigned cast, as the decoder casts back to signed.
  for (auto t : {a.times.in, a.times.run, a.times.out}) put_u64(out, static_cast<std::uint64_t>(t.count()));
  put_u64(out, a.text.size());
  return out;
}

Result<ScriptHostAnswer> decode_host_answer(std::string bytes) {
  Reader in(bytes);
  ScriptHostAnswer a;
  std::uint64_t ok = 0, lines = 0;
  // The line count is bounded before the resize below, so a garbled one cannot ask for a huge
  // allocation.
  if (!in.magic(kAnswerMagic) || !in.u64(ok) || ok > 1 || !in.u64(lines) || lines > kMaxLogLines)
    return fail("malformed script answer");
  a.ok = ok == 1;
  a.logs.resize(lines);
  for (auto& line : a.logs)
    if (!in.text(line.level) || !in.text(line.text)) return fail("malformed script answer");
  std::uint64_t t[3];
  for (auto& v : t)
    if (!in.u64(v)) return fail("malformed script answer");
  std::size_t text_size = 0;
  if (!in.last_text_size(text_size)) return fail("malformed script answer");
  a.times = EngineTimes{std::chrono::nanoseconds(static_cast<std::int64_t>(t[0])),
                        std::chrono::nanoseconds(static_cast<std::int64_t>(t[1])),
                        std::chrono::nanoseconds(static_cast<std::int64_t>(t[2]))};
  // The answer's text, the bulk of it, keeps the frame's own memory.
  a.text = std::move(bytes);
  a.text.erase(0, a.text.size() - text_size);
  return a;
}

}  // namespace tolvane::enhance
