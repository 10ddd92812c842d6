// The service client's reply readers on the two largest replies the service sends: a "/clash/logs"
// reply of 100,000 lines and a "/clash/runtime-file" chunk of 4 MiB (8 MiB of hex). Beside them, in
// the same run, nlohmann's SAX parser with a handler that keeps nothing walks the same bytes: the
// least any reader that checks the JSON must do. Prints both medians and "ratio:" (target: at most
// 1.5); exits non-zero only when a reply is read wrong.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/core-replies.h"
#include "service-client/records/service-replies.h"

namespace records = tolvane::service_client::records;

namespace {

constexpr int kLines = 100'000;
constexpr std::size_t kChunkBytes = 4u << 20;

std::string logs_reply() {
  std::string out = R"({"code":0,"message":"","data":[)";
  for (int i = 0; i < kLines; ++i) {
    if (i) out += ',';
    out += fmt::format(R"("time=\"2026-12-17T01:{:02}:{:02}Z\" level=info msg=\"[TCP] 127.0.0.1:{} --> host-{}.example.test:443 match RuleSet(proxy) using Proxy[HK {:02}]\"")",
                       i / 60 % 60, i % 60, 40000 + i % 20000, i, i % 40);
  }
  out += "]}";
  return out;
}

std::string chunk_reply() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kChunkBytes);
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < kChunkBytes; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    hex += kHex[(x >> 4) & 15];
    hex += kHex[x & 15];
  }
  return R"({"code":0,"message":"","data":{"outcome":"chunk","hex":")" + hex +
         fmt::format(R"(","len":{},"mtime_ns":1797469323000000000}}}})", kChunkBytes);
}

// Keeps nothing: the parse alone.
struct EmptyHandler : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string logs = logs_reply();
  const std::string chunk = chunk_reply();
  std::vector<double> ours, reference, ours_logs, ours_chunk;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    // Both sides in each run, so a busy moment of the machine falls on both.
    auto t0 = std::chrono::steady_clock::now();
    auto l = records::read_logs_response(logs);
    const double tl = ms_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    auto c = records::read_runtime_file_response(chunk);
    const double tc = ms_since(t1);
    if (!l || !l->data || l->data->size() != static_cast<std::size_t>(kLines)) ++failures;
    const auto* piece = c && c->data ? std::get_if<records::RuntimeFileChunk>(&*c->data) : nullptr;
    if (!piece || piece->hex.size() != 2 * kChunkBytes || piece->len != kChunkBytes) ++failures;
    ours_logs.push_back(tl);
    ours_chunk.push_back(tc);
    ours.push_back(tl + tc);

    auto t2 = std::chrono::steady_clock::now();
    EmptyHandler a, b;
    const bool ok = nlohmann::json::sax_parse(logs, &a) && nlohmann::json::sax_parse(chunk, &b);
    reference.push_back(ms_since(t2));
    if (!ok) ++failures;
  }
  const double o = tolvane::bench::median(ours), r = tolvane::bench::median(reference);
  std::printf("logs reply %.2f MB (%d lines), chunk reply %.2f MB (medians of %d)\n", logs.size() / 1e6, kLines,
              chunk.size() / 1e6, runs);
  std::printf("ours %8.2f ms (logs %.2f, chunk %.2f)   nlohmann SAX, empty handler %8.2f ms\n", o,
              tolvane::bench::median(ours_logs), tolvane::bench::median(ours_chunk), r);
  std::printf("ratio: %.2f (ours / the empty pass; target: at most 1.5)\n", o / r);
  if (failures) std::fprintf(stderr, "%d replies were read wrong\n", failures);
  return failures ? 1 : 0;
}
