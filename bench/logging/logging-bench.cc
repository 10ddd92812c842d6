// Times the logging hot paths in one process with the pipeline started on a temporary home:
//
//   logging_bench [lines]
//
// Standard output is sent to /dev/null while timing so the console write costs what a write costs,
// not what a terminal costs. The temporary home is removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/i18n/translate.h"
#include "libs/logging/log.h"
#include "trace-sink/log-pipeline.h"

using namespace tolvane;
using Clock = std::chrono::steady_clock;

namespace {
template <class F>
double per_op_ns(long n, F&& f) {
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}
}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 200000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvn-logbench-XXXXXX").string();
  std::filesystem::path home = ::mkdtemp(tmpl.data());
  ::unsetenv("TOLVANE_LOG");
  trace_sink::LogSettings s{logging::LevelFilter::Info, home / "logs", home / "logs" / "sidecar", 10240, 2};
  if (!trace_sink::init_logging(s) || !trace_sink::reset_log_writer(trace_sink::build_sidecar_log_file())) return 1;

  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  double disabled = per_op_ns(n * 10, [](long i) { LOG_DEBUG(LogType::Core, "below the level {}", i); });
  double enabled = per_op_ns(n, [](long i) { LOG_INFO(LogType::Core, "through the sink {}", i); });
  trace_sink::flush_logging();
  double core = per_op_ns(n, [](long) { trace_sink::write_sidecar_log(logging::Level::Error, "core output line"); });
  trace_sink::flush_logging();
  i18n::set_locale("de");
  double lookup = per_op_ns(n, [](long) { (void)i18n::translate("notifications.tunModeToggled.on"); });
  ::dup2(saved, 1);

  std::printf("record below the level   %8.1f ns\n", disabled);
  std::printf("record through the sink  %8.1f ns (console write and file queue; lines beyond the queue drop)\n",
              enabled);
  std::printf("core log line            %8.1f ns\n", core);
  std::printf("translate (de)           %8.1f ns\n", lookup);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
