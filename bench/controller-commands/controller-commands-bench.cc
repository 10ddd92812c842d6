// Times `get_proxies` (3,000 proxies, 200 groups of 40) and `get_connections` (10,000 connections)
// through the plugin's router, beside a generic round trip of the same reply in the same run: the same
// GET on the same socket, the body parsed into an nlohmann DOM and dumped. Both sides end with the
// answer's text as the bridge sends it. Then the controller client's read of a rule list of about
// 32 MB, beside curl reading the same reply from the same socket. Last, the memory a large answer
// leaves taken: the resident size before, at the peak of ten `get_proxies` of a 15 MB reply (each
// answer's text made as the bridge makes it and let go), idle after them, and after the trim the
// shells ask for once such an answer went out.
//
//   bench_controller_commands [runs]
//
// The replies come from a scripted controller on a Unix socket in a temporary folder. A run either
// side of which gives no answer makes the benchmark say which side failed and exit 1: its figures
// would compare nothing.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/core-replies.h"
#include "core-controller/client/controller-request.h"
#include "core-controller/client/mihomo-commands.h"
#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/scripted-controller.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "platform/pipe/pipe-path.h"
#include "platform/shell/memory-return.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using Json = nlohmann::json;
using bench::make_proxies;
using bench::median;
using bench::next;

std::string make_connections(int count) {
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  std::string out = R"({"downloadTotal":9876543210,"uploadTotal":123456789,"connections":[)";
  for (int i = 0; i < count; ++i) {
    auto r = next(seed);
    if (i) out += ',';
    out += fmt::format(
        R"({{"id":"{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}","metadata":{{"network":"tcp","type":"HTTP",)"
        R"("sourceIP":"198.18.{}.{}","destinationIP":"203.0.{}.{}","sourceGeoIP":null,"destinationGeoIP":["US"],)"
        R"("sourceIPASN":"","destinationIPASN":"","sourcePort":"{}","destinationPort":"443","inboundIP":"127.0.0.1",)"
        R"("inboundPort":"7897","inboundName":"DEFAULT-MIXED","inboundUser":"","host":"host-{}.example.com",)"
        R"("dnsMode":"normal","uid":1000,"process":"curl","processPath":"/usr/bin/curl","specialProxy":"",)"
        R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""}},"upload":{},"download":{},)"
        R"("start":"2026-12-15T19:00:00Z","chains":["node-{}","Auto","Proxy"],"rule":"Match","rulePayload":""}})",
        r & 0xFFFFFFFF, (r >> 32) & 0xFFFF, (r >> 40) & 0xFFF, (r >> 44) & 0xFFF, r & 0xFFFFFFFFFFFF, (r >> 8) & 255,
        (r >> 16) & 255, (r >> 24) & 255, (r >> 32) & 255, 1024 + r % 60000, i, r % 100000000, (r >> 20) % 1000000,
        i % 3000);
  }
  out += R"(],"memory":73400320})";
  return out;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::atomic<bool> g_trimmed{false};

// The command through the router, its answer dumped as the bridge sends it.
runtime::Task<std::size_t> through_router(std::shared_ptr<core_controller::Mihomo> m, std::string command) {
  auto run = core_controller::mihomo_invoke_handler(m, platform::shell::CommandCall{std::move(command), Json::object(), "main", {}});
  auto answer = co_await std::move(*run);
  if (!answer) co_return 0;
  co_return platform::shell::answer_text(*answer).size();
}

// The same GET on the same socket, read whole (the router's own limit for it would refuse nothing
// the reference should read), the body parsed into a DOM and dumped.
runtime::Task<std::size_t> generic(std::shared_ptr<core_controller::Mihomo> m, std::string path) {
  auto snapshot = m->settings();
  auto request = core_controller::build_controller_request(*snapshot, "GET", path);
  if (!request) co_return 0;
  request->reply_limit(std::uint64_t{1} << 30);
  auto op = request->send();
  auto reply = co_await std::move(op);
  if (!reply) {
    std::fprintf(stderr, "generic %s: %s\n", path.c_str(), reply.error().full().c_str());
    co_return 0;
  }
  auto dom = Json::parse(reply->body, nullptr, false);
  if (dom.is_discarded()) co_return 0;
  co_return dom.dump().size();
}

// The controller client's read of one reply, as the rules page's request makes it: the body's size.
runtime::Task<std::size_t> client_read(std::shared_ptr<core_controller::Mihomo> m, std::string path) {
  auto snapshot = m->settings();
  auto request = core_controller::build_controller_request(*snapshot, "GET", path);
  if (!request) co_return 0;
  request->reply_limit(core_controller::kRulesReplyBytes);
  auto op = request->send();
  auto reply = co_await std::move(op);
  if (!reply) {
    std::fprintf(stderr, "client %s: %s\n", path.c_str(), reply.error().full().c_str());
    co_return 0;
  }
  co_return reply->body.size();
}

// curl reading the same reply from the same socket into /dev/null; the bytes it read, or 0.
std::size_t curl_read(const std::string& socket, const std::string& path) {
  const std::string command = fmt::format("curl -s -f --unix-socket '{}' -o /dev/null -w '%{{size_download}}' 'http://localhost{}'",
                                          socket, path);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return 0;
  char text[64] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, out);
  if (::pclose(out) != 0 || got == 0) return 0;
  return std::strtoull(text, nullptr, 10);
}

// About 32 MB of rules, under the client's limit for the rule list.
std::string make_rules() {
  std::string out = R"({"rules":[)";
  for (int i = 0; out.size() < 31'000'000; ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"type":"DomainSuffix","payload":"host-{}.example.com","proxy":"Proxy","size":-1,)"
                       R"("extra":{{"disabled":false,"hitCount":0,"hitAt":"0001-01-01T00:00:00Z","missCount":0}}}})",
                       i);
  }
  out += "]}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // As the program starts; TVN_GLIBC_DEFAULTS=1 leaves glibc's own bounds, to compare.
  const bool bounded = !std::getenv("TVN_GLIBC_DEFAULTS");
  if (bounded) platform::shell::bound_allocator();
  char tmpl[] = "/tmp/tvn-bench-commands-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path base = tmpl;
  const std::string pipe = "\\\\.\\pipe\\tvn-bench-commands";
  // The bench's own runtime folder, as a parent hands one to the program.
  ::setenv("TOLVANE_RUNTIME_DIR", (base / "rt").c_str(), 1);
  if (!platform::pipe::ensure_runtime_dir()) return 2;

  const std::string proxies = make_proxies(3000, 200, 40), connections = make_connections(10000), rules = make_rules();
  const std::string socket = *platform::pipe::pipe_path(pipe);
  std::atomic<const std::string*> big_proxies{nullptr};
  auto server = core_controller::testing::ScriptedController::on_socket(
      socket, [&](const core_controller::testing::SeenRequest& r) {
        return core_controller::testing::reply(
            200, r.target == "/proxies" ? (big_proxies ? *big_proxies : proxies) : r.target == "/rules" ? rules : connections);
      });

  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  auto previous = runtime::install_shared(rt);
  core_controller::MihomoSettings s;
  s.protocol = core_controller::Protocol::LocalSocket;
  s.socket_path = pipe;
  s.timeout = std::chrono::seconds(60);
  s.client = *core_controller::build_controller_client(s.protocol, s.socket_path);
  auto m = core_controller::Mihomo::create(std::move(s));

  int ours_failed = 0, reference_failed = 0;
  {
    // A reply of about 15 MB, served in place of the small one.
    const std::string large = make_proxies(37000, 1850, 60);
    big_proxies = &large;
    const double before = resident_mb();
    double peak = before;  // the highest after an answer
    std::size_t answer = 0;
    for (int i = 0; i < 10; ++i) {
      auto a = runtime::block_on(*rt, through_router(m, "get_proxies"));
      if (!a || *a == 0) ++ours_failed;
      answer = a ? *a : 0;
      peak = std::max(peak, resident_mb());
    }
    const double idle = resident_mb();
    // What the shells do once such an answer went out, with the trim marked when done.
    (void)platform::shell::replace_memory_trim([] {
      ::malloc_trim(0);
      g_trimmed = true;
    });
    platform::shell::after_text_sent(answer);
    for (int i = 0; i < 30000 && !g_trimmed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double after = resident_mb();
    std::printf("memory: reply %.2f MB, 10 get_proxies%s: before %.0f MiB, peak %.0f MiB, idle after %.0f MiB, "
                "after the trim %.0f MiB%s\n",
                static_cast<double>(large.size()) / 1e6, bounded ? "" : " (glibc's own bounds)", before, peak, idle,
                after, g_trimmed ? "" : " (no trim ran)");
    big_proxies = nullptr;
  }

  struct Row {
    const char* command;
    const char* path;
    std::size_t reply_bytes;
  };
  for (const Row& row : {Row{"get_proxies", "/proxies", proxies.size()}, Row{"get_connections", "/connections", connections.size()}}) {
    std::vector<double> ours, reference;
    for (int i = 0; i < runs; ++i) {
      // Alternating sides, so a busy moment of the machine falls on both.
      auto t0 = std::chrono::steady_clock::now();
      auto a = runtime::block_on(*rt, through_router(m, row.command));
      ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      t0 = std::chrono::steady_clock::now();
      auto b = runtime::block_on(*rt, generic(m, row.path));
      reference.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!a || *a == 0) ++ours_failed;
      if (!b || *b == 0) ++reference_failed;
    }
    const double o = median(ours), r = median(reference);
    std::printf("%-16s reply %7.2f MB   router %8.2f ms   generic %8.2f ms   (medians of %d)\n", row.command,
                static_cast<double>(row.reply_bytes) / 1e6, o, r, runs);
    std::printf("ratio: %s %.2f (router / generic; target: not above 1)\n", row.command, o / r);
  }

  {
    std::vector<double> ours, reference;
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto a = runtime::block_on(*rt, client_read(m, "/rules"));
      ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      t0 = std::chrono::steady_clock::now();
      const std::size_t b = curl_read(socket, "/rules");
      reference.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!a || *a != rules.size()) ++ours_failed;
      if (b != rules.size()) ++reference_failed;
    }
    const double o = median(ours), r = median(reference);
    std::printf("%-16s reply %7.2f MB   client   %8.2f ms   curl    %8.2f ms   (medians of %d)\n", "read /rules",
                static_cast<double>(rules.size()) / 1e6, o, r, runs);
    std::printf("ratio: read /rules %.2f (client / curl, curl's start included; target: at most 2)\n", o / r);
  }

  m.reset();
  server.reset();
  runtime::install_shared(previous);
  rt->shutdown();
  std::error_code ec;
  fs::remove_all(base, ec);
  if (ours_failed) std::fprintf(stderr, "%d runs of ours gave no answer\n", ours_failed);
  if (reference_failed) std::fprintf(stderr, "%d runs of the reference gave no answer: its figures mean nothing\n", reference_failed);
  return ours_failed || reference_failed ? 1 : 0;
}
