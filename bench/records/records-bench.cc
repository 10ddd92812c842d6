// Decodes a "/connections" snapshot of 10,000 connections into the records and writes it back for the
// front end, and times Python's json module loading and dumping the same text in the same run.
//
//   records_bench [connections] [runs]
//
// The snapshot is generated (deterministic, shaped like the core's replies: every metadata field, a few
// chains, some unlisted keys), written to a temporary file that Python reads, and removed at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core-controller/records/connections.h"

namespace {

std::string make_snapshot(int count) {
  static constexpr const char* kTypes[] = {"HTTP", "Socks5", "Tun", "Redir", "TProxy", "Mieru"};
  static constexpr const char* kRules[] = {"RuleSet", "DomainSuffix", "GeoIP", "Match", "IPCIDR"};
  static constexpr const char* kProcs[] = {"firefox", "curl", "code", "steam", "\u00e9diteur"};
  std::string out = R"({"downloadTotal":9876543210,"uploadTotal":123456789,"connections":[)";
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    const auto r = next();
    out += fmt::format(
        R"({{"id":"{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}","metadata":{{"network":"{}","type":"{}",)"
        R"("sourceIP":"198.18.{}.{}","destinationIP":"203.0.{}.{}","sourceGeoIP":null,"destinationGeoIP":["US","CA"],)"
        R"("sourceIPASN":"","destinationIPASN":"AS{} Example Net","sourcePort":"{}","destinationPort":"{}",)"
        R"("inboundIP":"127.0.0.1","inboundPort":"7897","inboundName":"DEFAULT-MIXED","inboundUser":"",)"
        R"("host":"host-{}.example.com","dnsMode":"{}","uid":{},"process":"{}","processPath":"/usr/bin/{}",)"
        R"("specialProxy":"","specialRules":"","remoteDestination":"203.0.{}.{}","dscp":{},"sniffHost":"s{}.example.com"}},)"
        R"("upload":{},"download":{},"start":"2026-12-15T19:{:02}:{:02}.{:09}Z","chains":["Node \"{}\"","Auto","Proxy"],)"
        R"("providerChains":["sub-{}"],"rule":"{}","rulePayload":"payload/{}"}})",
        r & 0xFFFFFFFF, (r >> 32) & 0xFFFF, (r >> 40) & 0xFFF, (r >> 44) & 0xFFF, r & 0xFFFFFFFFFFFF,
        (r & 1) ? "udp" : "tcp", kTypes[r % 6], (r >> 8) & 255, (r >> 16) & 255, (r >> 24) & 255, (r >> 32) & 255,
        r % 65000, 1024 + r % 60000, (r & 2) ? 443 : 80, i, (r & 4) ? "fake-ip" : "normal", 1000 + r % 5,
        kProcs[r % 5], kProcs[r % 5], (r >> 24) & 255, (r >> 32) & 255, r % 64, i, r % 100000000,
        (r >> 20) % 1000000000, i % 60, (i / 60) % 60, r % 1000000000, i % 97, i % 7, kRules[r % 5], i);
  }
  out += R"(],"memory":73400320})";
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using tolvane::core_controller::Connections;
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string text = make_snapshot(count);

  // Our side: decode into the records and write the front end's form, best of `runs`.
  double best = 1e9;
  std::size_t written = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto snapshot = Connections::deserialize(text);
    if (!snapshot) {
      fmt::print(stderr, "decode failed: {}\n", snapshot.error().message());
      return 1;
    }
    std::string out;
    out.reserve(text.size());
    snapshot->write(out);
    best = std::min(best, seconds_since(t0));
    written = out.size();
    if (i == 0) {
      // The written form must read back to the same snapshot.
      auto again = Connections::deserialize(out);
      if (!again || !(*again == *snapshot) || !again->connections ||
          again->connections->size() != static_cast<std::size_t>(count)) {
        fmt::print(stderr, "written snapshot does not read back to the same records\n");
        return 1;
      }
    }
  }

  // Python's json module on the same text.
  char path[] = "/tmp/tolvane-records-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  close(fd);
  const std::string cmd =
      fmt::format("python3 {}/bench/records/python_json.py {} {}", TOLVANE_SOURCE_DIR, path, runs);
  double python = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, p)) python = std::atof(line);
    pclose(p);
  }
  std::remove(path);
  if (python <= 0) {
    fmt::print(stderr, "python3 timing failed\n");
    return 1;
  }

  fmt::print("records: /connections snapshot, {} connections, {:.1f} MB in, {:.1f} MB out\n", count,
             text.size() / 1e6, written / 1e6);
  fmt::print("  records decode + encode   {:8.2f} ms (best of {})\n", best * 1e3, runs);
  fmt::print("  python json loads + dumps {:8.2f} ms (best of {})\n", python * 1e3, runs);
  fmt::print("  ratio: {:.2f}x faster (target: at least 3x)\n", python / best);
  return 0;
}
