// A small program that starts the logging pipeline as the application does and logs a fixed set of
// records, so tests can watch standard output, standard error and the files of a real process.
//
//   log-probe MODE HOME [LEVEL]
//     lines    log one record per level and events of the quiet targets, then flush and exit 0
//     reload   like lines, after reload_log_filter(warn)
//     panic    panic("boom") on a worker thread; the process ends through the panic hook
//     foreign  throw an int on a worker thread
//     second   start the trace sink a second time, then log through the first one
//     rotate   shrink both logs to 1 KiB and 2 kept files, then log enough to rotate several times
#include <cstdio>
#include <cstring>
#include <string>
#include <filesystem>
#include <thread>

#include "libs/logging/log.h"
#include "trace-sink/log-pipeline.h"
#include "trace-sink/sink.h"

using namespace tolvane;

namespace {
void lines() {
  LOG_ERROR(LogType::System, "e1");
  LOG_WARN(LogType::Core, "w1");
  LOG_INFO(LogType::Config, "i1");
  LOG_DEBUG(LogType::Tray, "d1");
  LOG_TRACE(LogType::Timer, "t1");
  auto event = [](std::string target, logging::Level level, std::string text) {
    trace_sink::Event e{level, target, target, 7, {{"message", text}}};
    trace_sink::dispatch(e);
  };
  event("platform::shell::tray", logging::Level::Error, "shell-error");
  event("core_controller::client", logging::Level::Info, "cc-info");
  event("core_controller::client", logging::Level::Debug, "cc-debug");
  trace_sink::write_sidecar_log(logging::Level::Error, "core says hi");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::string home = argv[2];
  trace_sink::LogSettings settings;
  settings.level = argc > 3 ? logging::parse_level_filter_name(argv[3]).value_or(logging::LevelFilter::Info)
                            : logging::LevelFilter::Info;
  settings.app_log_dir = home + "/logs";
  settings.core_log_dir = home + "/logs/sidecar";
  if (auto st = trace_sink::init_logging(settings); !st) {
    std::fprintf(stderr, "init failed: %s\n", st.error().full().c_str());
    return 3;
  }
  if (auto st = trace_sink::reset_log_writer(trace_sink::build_sidecar_log_file()); !st) return 4;
  trace_sink::install_log_panic_hook();

  if (mode == "lines") {
    lines();
  } else if (mode == "reload") {
    if (!trace_sink::reload_log_filter(logging::LevelFilter::Warn)) return 5;
    lines();
  } else if (mode == "panic") {
    std::thread([] {
      std::fprintf(stderr, "panic-line %d\n", __LINE__ + 1);
      panic("boom");
    }).join();
  } else if (mode == "second") {
    auto again = trace_sink::init_trace_sink(trace_sink::build_app_log_file(), logging::LevelFilter::Trace);
    std::fprintf(stderr, "second: %s\n", again ? "installed" : again.error().full().c_str());
    LOG_INFO(LogType::Setup, "after second");
  } else if (mode == "rotate") {
    if (auto st = trace_sink::reconfigure_logging(1, 2); !st) {
      std::fprintf(stderr, "reconfigure: %s\n", st.error().full().c_str());
      return 6;
    }
    for (int i = 0; i < 100; ++i) {
      LOG_INFO(LogType::Core, "line {:03} of the application log", i);
      trace_sink::write_sidecar_log(logging::Level::Error, fmt::format("line {:03} of the core log", i));
    }
    trace_sink::flush_logging();
    // The clean-up runs on the writers' own threads; give it a moment before the process ends.
    auto stamped = [&](const std::string& dir) {
      int n = 0;
      for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find("latest") == std::string::npos) ++n;
      return n;
    };
    for (int i = 0; i < 500 && (stamped(home + "/logs/sidecar") > 2 || stamped(home + "/logs") > 3); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else if (mode == "foreign") {
    std::thread([] { throw 42; }).join();
  }
  trace_sink::flush_logging();
  return 0;
}
