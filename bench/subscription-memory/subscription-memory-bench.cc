// The memory a big subscription costs: a valid one of about 50 MiB downloaded and checked as an
// import does it, and fifteen downloads refused at the 64 MiB bound (declaring their length, and
// sent without one, so that the refusal comes at the bound itself), each scenario in a process of
// its own so that one's peak is not another's. The figures are the process's resident size above
// its own at the start of the scenario: its peak (getrusage) and what stays once the scenario is
// over. The reference is the body itself: the peak's target is about twice the body, and what a
// refused download leaves should be near nothing. Prints figures only; exits non-zero when a
// scenario went wrong (the valid body refused, an oversize one accepted).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "src/config/remote-import.h"

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A subscription of proxies and groups, as a provider's big list looks, of at least `bytes`.
std::string subscription_of(std::uint64_t bytes) {
  std::string text = "mixed-port: 7890\nproxies:\n";
  text.reserve(bytes + 4096);
  for (int i = 0; text.size() < bytes - 200; ++i)
    text += fmt::format(
        "  - {{name: \"node-{0:06d} HK\", type: ss, server: s{0}.example.test, port: {1}, cipher: aes-128-gcm, "
        "password: \"pw-{0}\", udp: true}}\n",
        i, 10000 + i % 50000);
  text += "proxy-groups:\n  - {name: all, type: select, proxies: [node-000000 HK]}\nrules:\n  - MATCH,all\n";
  return text;
}

// One scenario in this process: `count` imports of `url`; prints "start peak after ok".
int run_child(const std::string& url, int count) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(runtime::processor_count()));
  auto previous = runtime::install_shared(rt);
  config::ImportContext import;
  import.append = [](config::PrfItem) -> runtime::Task<Status> { co_return Status{}; };
  const long start = resident_kb();
  int accepted = 0;
  std::string last_error;
  for (int i = 0; i < count; ++i) {
    auto made = runtime::block_on(*rt, config::prf_from_url(import, url, std::nullopt, std::nullopt, std::nullopt));
    if (made) ++accepted;
    else last_error = made.error().full();
  }
  const long peak = peak_kb(), after = resident_kb();
  rt->shutdown();
  runtime::install_shared(previous);
  std::printf("%ld %ld %ld %d\n", start, peak, after, accepted);
  if (!last_error.empty()) std::fprintf(stderr, "last refusal: %s\n", last_error.c_str());
  return 0;
}

struct Figures {
  long start = 0, peak = 0, after = 0;
  int accepted = 0;
};

// This program again as a child for one scenario.
Figures run_scenario(const char* self, const std::string& url, int count) {
  Figures f;
  std::string line = fmt::format("'{}' --child '{}' {}", self, url, count);
  FILE* p = popen(line.c_str(), "r");
  if (!p) return f;
  if (std::fscanf(p, "%ld %ld %ld %d", &f.start, &f.peak, &f.after, &f.accepted) != 4) f.accepted = -1;
  pclose(p);
  return f;
}

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return run_child(argv[2], std::atoi(argv[3]));

  char pattern[] = "/tmp/tvn-sub-memory-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const std::string body = subscription_of(50 * kMiB);
  std::ofstream(dir / "big.yaml", std::ios::binary) << body;

  // The test fixture server, for its files and its generated oversize profiles.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    const std::string script = std::string(TOLVANE_SOURCE_DIR) + "/src/utils/network/tests/fixtures/http-server.py";
    execlp("python3", "python3", script.c_str(), "--root", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  unsigned port = 0;
  if (!out || std::fscanf(out, "PORT %u", &port) != 1) return 1;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  const Figures valid = run_scenario(argv[0], base + "/files/big.yaml", 1);
  const Figures refused = run_scenario(argv[0], base + "/profile/" + std::to_string(65 * kMiB), 15);
  const Figures endless = run_scenario(argv[0], base + "/endless", 15);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  const double body_mib = static_cast<double>(body.size()) / kMiB;
  std::printf("valid subscription of %.1f MiB, downloaded and checked once:\n", body_mib);
  std::printf("  peak above the start   %8.1f MiB  (%.2fx the body; target: about 2x)\n", mib(valid.peak - valid.start),
              mib(valid.peak - valid.start) / body_mib);
  std::printf("  left after it          %8.1f MiB\n", mib(valid.after - valid.start));
  std::printf("fifteen downloads of 65 MiB, each refused at the 64 MiB bound:\n");
  std::printf("  peak above the start   %8.1f MiB\n", mib(refused.peak - refused.start));
  std::printf("  left after them        %8.1f MiB  (target: near nothing)\n", mib(refused.after - refused.start));
  std::printf("fifteen endless downloads without a length, each refused at the 64 MiB bound:\n");
  std::printf("  peak above the start   %8.1f MiB\n", mib(endless.peak - endless.start));
  std::printf("  left after them        %8.1f MiB  (target: near nothing)\n", mib(endless.after - endless.start));
  if (valid.accepted != 1 || refused.accepted != 0 || endless.accepted != 0) {
    std::fprintf(stderr, "wrong outcome: valid accepted %d of 1, oversize accepted %d of 15\n", valid.accepted,
                 refused.accepted);
    return 1;
  }
  return 0;
}
