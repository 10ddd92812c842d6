// The stand-in "schtasks": the three command lines the program runs to keep its start-at-logon
// tasks, answered from the per-user task store (task-store.h) with the real tool's exit codes and
// message lines. A task with a logon trigger is also made the desktop's login start: an XDG
// autostart entry (autostart.h) that /Delete removes and /Query looks for.
//
//   schtasks /Create /TN NAME /XML FILE /F   store the task (the definition is checked first)
//   schtasks /Delete /TN NAME /F             remove it; exit 1 when there is none
//   schtasks /Query /TN NAME                 exit 0 when it exists, else 1
//
// Test knobs (environment variables):
//   TOLVANE_SCHTASKS_STORE      the store file instead of the per-user default
//   TOLVANE_SCHTASKS_FAIL       "create", "delete" or "query": that operation fails with exit 1
//   TOLVANE_SCHTASKS_MESSAGE    the failure's line instead of "ERROR: Access is denied."
//   TOLVANE_SCHTASKS_CODE_PAGE  write every line in this code page (e.g. 437) instead of UTF-8
//   TOLVANE_SCHTASKS_BOTH       "1": write each line on standard output and on standard error
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ascii.h"
#include "libs/files/read-file.h"
#include "platform/task-scheduler/autostart.h"
#include "platform/task-scheduler/definition.h"
#include "platform/task-scheduler/task-store.h"

namespace {

using namespace tolvane::platform::task_scheduler;

// A task definition is a page of XML; the tool reads no more than this of the file it is handed.
constexpr std::uint64_t kDefinitionMaxBytes = std::uint64_t{1} << 20;

std::string knob(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The line in the knob's code page; left as UTF-8 when iconv knows no such page.
std::string encoded(const std::string& line) {
  std::string page = knob("TOLVANE_SCHTASKS_CODE_PAGE");
  if (page.empty()) return line;
  iconv_t cd = iconv_open(("CP" + page).c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return line;
  std::string out(line.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(line.data());
  std::size_t in_left = line.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return line;
  out.resize(out.size() - out_left);
  return out;
}

void say(FILE* stream, const std::string& line) {
  std::string bytes = encoded(line) + "\r\n";
  bool both = knob("TOLVANE_SCHTASKS_BOTH") == "1";
  if (both || stream == stdout) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (both || stream == stderr) std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

int refuse(const std::string& line) {
  say(stderr, line);
  return 1;
}

bool failing(std::string_view operation) {
  if (knob("TOLVANE_SCHTASKS_FAIL") != operation) return false;
  std::string message = knob("TOLVANE_SCHTASKS_MESSAGE");
  refuse(message.empty() ? "ERROR: Access is denied." : message);
  return true;
}

// The value after the switch `flag`, or none.
const std::string* option(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (tolvane::ascii_iequals(args[i], flag)) return &args[i + 1];
  return nullptr;
}

bool has(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args)
    if (tolvane::ascii_iequals(a, flag)) return true;
  return false;
}

int run(const std::vector<std::string>& args) {
  auto path = default_store_path();
  if (!path) return refuse("ERROR: " + path.error().full());
  TaskStore store(*path);
  const std::string* name = option(args, "/TN");
  if (args.empty() || !name) return refuse("ERROR: Invalid syntax. Type \"SCHTASKS /?\" for usage.");
  const std::string& verb = args.front();

  if (tolvane::ascii_iequals(verb, "/Create")) {
    if (failing("create")) return 1;
    const std::string* xml = option(args, "/XML");
    if (!xml) return refuse("ERROR: Invalid syntax. Mandatory option '/XML' is missing.");
    auto read = tolvane::files::read_whole_file(*xml, tolvane::files::ReadRule{kDefinitionMaxBytes});
    if (!read) {
      if (read.error().is(tolvane::ErrorKind::NotFound)) return refuse("ERROR: The system cannot find the file specified.");
      return refuse("ERROR: " + read.error().full());
    }
    const std::string& bytes = *read;
    auto info = check_definition(bytes);
    if (!info) return refuse("ERROR: " + info.error().full());
    auto existing = store.find(*name);
    if (!existing) return refuse("ERROR: " + existing.error().full());
    if (*existing && !has(args, "/F")) return refuse("ERROR: Cannot create a file when that file already exists.");
    if (info->logon_trigger)
      if (auto entry = write_autostart_entry(*name, info->command); !entry) return refuse("ERROR: " + entry.error().full());
    if (auto put = store.put({*name, info->run_level, bytes}); !put) {
      if (info->logon_trigger) (void)remove_autostart_entry(*name);  // the task is not there, so neither is its start
      return refuse("ERROR: " + put.error().full());
    }
    say(stdout, "SUCCESS: The scheduled task \"" + *name + "\" has successfully been created.");
    return 0;
  }
  if (tolvane::ascii_iequals(verb, "/Delete")) {
    if (failing("delete")) return 1;
    auto removed = store.remove(*name);
    if (!removed) return refuse("ERROR: " + removed.error().full());
    auto entry = remove_autostart_entry(*name);
    if (!entry) return refuse("ERROR: " + entry.error().full());
    if (!*removed && !*entry) return refuse("ERROR: The system cannot find the file specified.");
    say(stdout, "SUCCESS: The scheduled task \"" + *name + "\" was successfully deleted.");
    return 0;
  }
  if (tolvane::ascii_iequals(verb, "/Query")) {
    if (failing("query")) return 1;
    auto found = store.find(*name);
    if (!found) return refuse("ERROR: " + found.error().full());
    if (!*found) return refuse("ERROR: The system cannot find the file specified.");
    // A logon task is there while its login start is: removing the entry in the desktop's
    // settings removes the task.
    if (auto info = check_definition((*found)->definition); info && info->logon_trigger) {
      auto entry = autostart_entry_exists(*name);
      if (!entry) return refuse("ERROR: " + entry.error().full());
      if (!*entry) return refuse("ERROR: The system cannot find the file specified.");
    }
    say(stdout, "TaskName                                 Next Run Time          Status");
    say(stdout, "======================================== ====================== ===============");
    say(stdout, (*found)->name + "                              N/A                    Ready");
    return 0;
  }
  return refuse("ERROR: Invalid syntax. Type \"SCHTASKS /?\" for usage.");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
