// Starts the trace sink alone and then stalls its writer thread: a reset to a folder whose current
// file is a FIFO blocks the writer in open() until a reader appears. Prints what each control call
// answered, one line each, on standard error.
//
//   sink-probe HOME
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "libs/logging/log.h"
#include "trace-sink/sink.h"

using namespace tolvane;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string home = argv[1];
  trace_sink::RotatingLogFile log_file;
  log_file.directory = home + "/logs";
  auto handle = trace_sink::init_trace_sink(log_file, logging::LevelFilter::Info);
  if (!handle) return 3;
  // Short bounds, so a call that waits for the stuck writer does not wait seconds.
  const auto limit = std::chrono::milliseconds(200);

  auto stuck = log_file;
  stuck.directory = home + "/stuck";
  std::filesystem::create_directories(stuck.directory);
  if (::mkfifo(stuck.current_path().c_str(), 0600) != 0) return 4;

  auto report = [](const char* what, const Status& st) {
    std::fprintf(stderr, "%s: %s\n", what, st ? "ok" : st.error().full().c_str());
  };
  report("reset", trace_sink::reset_trace_writer(*handle, stuck, limit));  // the writer is now stuck
  std::fprintf(stderr, "flush: %s\n", trace_sink::flush_trace_writer(*handle, limit) ? "true" : "false");
  // Fills the queue, then drops: were logging to wait for the stuck writer, this would never end.
  int logged = 0;
  for (; logged < 3000; ++logged) LOG_WARN(LogType::Core, "line {}", logged);
  std::fprintf(stderr, "logged: %d\n", logged);
  std::fprintf(stderr, "flush full: %s\n", trace_sink::flush_trace_writer(*handle, limit) ? "true" : "false");
  report("reset full", trace_sink::reset_trace_writer(*handle, log_file, limit));

  // Let the writer go: it finishes the old reset, then drains what the queue held.
  int reader = ::open(stuck.current_path().c_str(), O_RDONLY | O_NONBLOCK);
  std::fprintf(stderr, "flush after: %s\n",
               trace_sink::flush_trace_writer(*handle, std::chrono::seconds(20)) ? "true" : "false");
  ::close(reader);
  return 0;
}
