// The program's memory while its page reads the core's largest replies: a real tolvanevpn process,
// a controller on its pipe that answers each list near the most the client reads of it, and the
// page's calls over the headless bridge. The program's peak resident size while one answer is made
// and sent is compared with the reply's size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core-controller/client/tests/scripted-controller.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "platform/pipe/pipe-path.h"
#include "src/config/clash-temp.h"
#include "src/main/tests/program-page.h"
#include "src/main/tests/program-process.h"

namespace tolvane::main {
namespace {

// What the address sanitizer keeps of freed memory (its quarantine) before it reuses it: resident
// in the sanitized program, though no answer holds it.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kFreedMemoryKeptKib = 256L * 1024;
#else
constexpr long kFreedMemoryKeptKib = 0;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using core_controller::testing::ScriptedController;
using core_controller::testing::ScriptedReply;
using core_controller::testing::SeenRequest;

// One proxy in the form the core writes it, every key present.
std::string node(int i, std::string_view provider) {
  return fmt::format(
      R"({{"alive":true,"dialer-proxy":"","extra":{{}},"history":[{{"time":"2026-12-15T19:00:00.{0:09}Z","delay":{1}}}],)"
      R"("id":"{0:016x}","interface":"","mptcp":false,"name":"node-{0}","provider-name":"{2}","routing-mark":0,)"
      R"("smux":false,"tfo":false,"type":"Shadowsocks","udp":true,"uot":false,"xudp":false}})",
      i, i % 900, provider);
}

// Appends items made by `item` (comma separated) until the text reaches `bytes`.
template <class Item>
void fill(std::string& out, std::size_t bytes, Item item) {
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += item(i);
  }
}

std::string proxies_reply(std::size_t bytes) {
  std::string out = R"({"proxies":{)";
  fill(out, bytes, [](int i) { return fmt::format(R"("node-{}":{})", i, node(i, "")); });
  return out + "}}";
}

std::string connections_reply(std::size_t bytes) {
  std::string out = R"({"downloadTotal":1,"uploadTotal":2,"connections":[)";
  fill(out, bytes, [](int i) {
    return fmt::format(
        R"({{"id":"{:08x}-0000-4000-8000-000000000000","metadata":{{"network":"tcp","type":"HTTP",)"
        R"("sourceIP":"198.18.0.1","destinationIP":"203.0.113.9","sourcePort":"{}","destinationPort":"443",)"
        R"("host":"host-{}.example.com","process":"curl","processPath":"/usr/bin/curl"}},"upload":{},"download":{},)"
        R"("start":"2026-12-15T19:00:00Z","chains":["node-{}","Proxy"],"rule":"Match","rulePayload":""}})",
        i, 1024 + i % 60000, i, i * 7, i * 3, i % 3000);
  });
  return out + "]}";
}

std::string rules_reply(std::size_t bytes) {
  std::string out = R"({"rules":[)";
  fill(out, bytes, [](int i) {
    return fmt::format(R"({{"type":"DomainSuffix","payload":"site-{}.example.com","proxy":"Proxy","size":-1,"index":{}}})", i, i);
  });
  return out + "]}";
}

std::string providers_reply(std::size_t bytes) {
  std::string out = R"({"providers":{"sub":{"name":"sub","type":"Proxy","vehicleType":"HTTP","testUrl":"",)"
                    R"("expectedStatus":"*","updatedAt":"2026-12-15T19:00:00Z","proxies":[)";
  fill(out, bytes, [](int i) { return node(i, "sub"); });
  return out + "]}}}";
}

long status_kib(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// The program's data and runtime folders in a temporary one, named in the environment while the
// test runs.
struct ProgramFolders {
  test_support::TempDir tmp{"tvn-reply-memory"};
  fs::path data = tmp.path / "data";
  ProgramFolders() {
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("TOLVANE_RUNTIME_DIR", (tmp.path / "rt").c_str(), 1);
  }
  ~ProgramFolders() {
    ::unsetenv("TOLVANE_RUNTIME_DIR");
    ::unsetenv("XDG_DATA_HOME");
  }
};

// What the controller answers besides the lists: its version, and nothing else served.
ScriptedReply other_reply(const SeenRequest& r) {
  if (r.target == "/version") return core_controller::testing::reply(200, R"({"meta":true,"version":"v1.19.0"})");
  return core_controller::testing::reply(404, R"({"message":"not served here"})");
}

// The next answer's frame; only its envelope is looked for, so the test's own reading of a large
// frame is not measured. Empty when the bridge closed.
std::string next_answer(test_support::Page& page) {
  std::string answer;
  while (answer.find(R"("kind":"answer")") > 40) {
    answer = page.next_frame_text();
    if (answer.empty()) break;
  }
  return answer;
}

TEST(ReplyMemoryProgram, AuditTheLargestRepliesReachThePageWithoutCopiesOfThemHeld) {
  ProgramFolders folders;
  ASSERT_TRUE(platform::pipe::ensure_runtime_dir());
  const std::string pipe = config::IClashTemp::controller_pipe_name();

  struct Case {
    const char* command;
    const char* path;
    std::string body;
    // The program's peak growth, in times the reply: the records of a reply take several times its
    // text; each copy of the answer on its way would add one more.
    double most;
  };
  const std::size_t mib = 1u << 20;
  Case cases[] = {
      {"plugin:mihomo|get_proxies", "/proxies", proxies_reply(15 * mib), 9},
      {"plugin:mihomo|get_connections", "/connections", connections_reply(15 * mib), 20},
      {"plugin:mihomo|get_rules", "/rules", rules_reply(30 * mib), 10},
      {"plugin:mihomo|get_proxy_providers", "/providers/proxies", providers_reply(15 * mib), 8},
  };
  // Only the page's call gets the large reply: the one request after the case is armed. Any other
  // reader of the same list (the tray's view of the proxies, at its own times) gets an empty one, so
  // that the peak is the page's answer alone.
  std::atomic<int> armed{-1};
  auto server = ScriptedController::on_socket(*platform::pipe::pipe_path(pipe), [&](const SeenRequest& r) -> ScriptedReply {
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
      if (r.target != cases[i].path) continue;
      int expected = i;
      if (armed.compare_exchange_strong(expected, -1)) return core_controller::testing::reply(200, cases[i].body);
      return core_controller::testing::reply(200, "{}");
    }
    return other_reply(r);
  });

  test_support::Program program(folders.data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = test_support::open_page(program, *rt, 512 * mib);
    ASSERT_TRUE(page_of);
    auto& page = **page_of;
    for (const auto& c : cases) {
      const long before = status_kib(program.pid(), "VmRSS:");
      std::ofstream(fmt::format("/proc/{}/clear_refs", program.pid())) << "5";  // the peak from here on
      armed = static_cast<int>(&c - cases);
      ASSERT_TRUE(page.send(c.command, Json::object()));
      const std::string answer = next_answer(page);
      ASSERT_FALSE(answer.empty()) << c.command << ": the bridge closed";
      const long peak = status_kib(program.pid(), "VmHWM:");
      EXPECT_TRUE(answer.find(R"("ok":true)") < 60) << c.command << ": " << answer.substr(0, 300);
      EXPECT_GT(answer.size(), c.body.size() / 2) << c.command << ": the page's call got the large reply";
      const long grown = std::max(0L, peak - before - kFreedMemoryKeptKib);
      const double factor = static_cast<double>(grown) * 1024 / static_cast<double>(c.body.size());
      std::printf("%s: reply %.1f MB, answer %.1f MB, peak %+ld KiB (%.1f times the reply)\n", c.command,
                  static_cast<double>(c.body.size()) / 1e6, static_cast<double>(answer.size()) / 1e6, peak - before, factor);
      EXPECT_LT(factor, c.most) << c.command;
    }
  }
  rt->shutdown();
}

// Ten `get_proxies` of a 15 MiB reply, then idle: the program's resident size goes back near what
// it was before them. The bound is wide (three replies' worth, against the 450 MiB ten such answers
// used to leave behind) and is waited for, since the memory is handed back after the answers went
// out. Under the address sanitizer, whose allocator keeps freed memory, the figures are only shown.
TEST(WholeMemoryGivenBack, AfterTenLargeAnswersTheProgramShrinksBackNearItsIdleSize) {
  ProgramFolders folders;
  ASSERT_TRUE(platform::pipe::ensure_runtime_dir());
  const std::size_t mib = 1u << 20;
  const std::string proxies = proxies_reply(15 * mib);
  // The page's calls get the large reply; the tray's own reads of the list an empty one.
  std::atomic<int> armed{0};
  auto server = ScriptedController::on_socket(
      *platform::pipe::pipe_path(config::IClashTemp::controller_pipe_name()), [&](const SeenRequest& r) -> ScriptedReply {
        if (r.target == "/proxies") {
          if (armed.fetch_sub(1) > 0) return core_controller::testing::reply(200, proxies);
          armed = 0;
          return core_controller::testing::reply(200, "{}");
        }
        return other_reply(r);
      });
  test_support::Program program(folders.data, {});
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(1));
  {
    auto page_of = test_support::open_page(program, *rt, 512 * mib);
    ASSERT_TRUE(page_of);
    auto& page = **page_of;
    const long before = status_kib(program.pid(), "VmRSS:");
    long highest = before;
    for (int i = 0; i < 10; ++i) {
      armed = 1;
      ASSERT_TRUE(page.send("plugin:mihomo|get_proxies", Json::object()));
      const std::string answer = next_answer(page);
      ASSERT_TRUE(answer.find(R"("ok":true)") < 60) << answer.substr(0, 300);
      ASSERT_GT(answer.size(), proxies.size() / 2);
      highest = std::max(highest, status_kib(program.pid(), "VmRSS:"));
    }
    const long bound = before + static_cast<long>(3 * proxies.size() / 1024);
    long after = status_kib(program.pid(), "VmRSS:");
    for (int i = 0; i < 300 && after > bound && kFreedMemoryKeptKib == 0; ++i) {
      std::this_thread::sleep_for(100ms);
      after = status_kib(program.pid(), "VmRSS:");
    }
    std::printf("10 get_proxies of %.1f MB: resident before %ld MiB, highest after an answer %ld MiB, after %ld MiB\n",
                static_cast<double>(proxies.size()) / 1e6, before / 1024, highest / 1024, after / 1024);
    if (kFreedMemoryKeptKib == 0) {
      EXPECT_LE(after, bound);
    }
  }
  rt->shutdown();
}

}  // namespace
}  // namespace tolvane::main
