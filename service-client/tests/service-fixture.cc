/*
 * Builds a scratch machine for tests that talk to a live service process: folders, a knobs file,
 * an owner token and a ServiceIpc client pointed at the same pipe and manager folders.
 * start_service launches the program with those paths in its environment and waits for its first
 * line of output; stop_service or the destructor ends it. In between, write_knobs and approve_core
 * change files in the machine, and requests() reads back the request log.
 */
#include "service-client/tests/service-fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "libs/runtime/task.h"
#include "platform/pipe/pipe-path.h"
#include "platform/service-manager/service-manager.h"

namespace tolvane::service_client::testing {

namespace process = platform::process;

ServiceMachine::ServiceMachine() {
  // Other users must be able to pass through the root folder, or the folders below that are open
  // to everyone could not be reached.
  fs::permissions(root.path, fs::perms(0755));
  // Only the path is set; unlike the other folders, this one is not created here.
  pipe_dir = root.path / "pipe";
  manager_dir = root.path / "manager";
  state_dir = root.path / "state";
  lock_dir = root.path / "lock";
  temp_dir = root.path / "tmp";
  knobs_file = root.path / "knobs.json";
  request_log = root.path / "requests.log";
  app_data = root.path / "app-data";
  for (const auto& d : {manager_dir, state_dir, app_data}) fs::create_directory(d);
  for (const auto& d : {lock_dir, temp_dir}) {
    fs::create_directory(d);
    // Set explicitly because the umask would trim the mode at creation. With 01777, as on /tmp,
    // any user may create files but may not remove those of others.
    fs::permissions(d, fs::perms(01777));
  }
  // Leaves an empty JSON object, so the file exists and parses even if a test never sets a knob.
  write_knobs(nlohmann::json::object());
  // The owner's token file, as the program makes it: 32 random bytes, 0600.
  unsigned char bytes[32];
  // Runs from 3 to 220 in steps of 7, so every value fits in a byte and the token is the same in
  // each run.
  for (unsigned i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  int fd = ::open((app_data / ".clash-zelto-service-owner-token").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ::write(fd, bytes, 32) != 32) throw std::runtime_error("cannot write the owner token");
  ::close(fd);
  // Two digits per byte, leading zero included: 3 becomes "03" and 10 becomes "0a". The 64
  // characters are what owner() hands out, and they match the bytes in the file.
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);

  ServiceClientSettings settings;
  settings.pipe_dir = pipe_dir;
  settings.service_manager.dir = manager_dir;
  ipc = std::make_shared<ServiceIpc>(settings);
  // What the program stores at start: a second per request, not the bare default's 50 ms, which a
  // busy machine can miss.
  ipc->set_ipc_config(kStartupIpcConfig);
}

ServiceMachine::~ServiceMachine() {
  stop_service();
  // A service the installer started runs in a session of its own: end it by the pid it recorded.
  if (auto record = platform::service_manager::query_service({manager_dir}, "clash_zelto_service");
      record && record->state == 4 && record->pid != 0)
    ::kill(static_cast<pid_t>(record->pid), SIGTERM);
}

fs::path ServiceMachine::binary(const std::string& name) { return fs::path(TOLVANE_BINARY_DIR) / "bin" / name; }

std::vector<std::pair<std::string, std::string>> ServiceMachine::service_env() const {
  return {{"TOLVANE_SERVICE_PIPE_DIR", pipe_dir.string()},  {"TOLVANE_SERVICE_MANAGER_DIR", manager_dir.string()},
          {"TOLVANE_SERVICE_STATE_DIR", state_dir.string()}, {"TOLVANE_LOCK_DIR", lock_dir.string()},
          {"TOLVANE_TEMP_DIR", temp_dir.string()},          {"TOLVANE_SERVICE_KNOBS", knobs_file.string()},
          {"TOLVANE_SERVICE_REQUEST_LOG", request_log.string()}, {"TOLVANE_SERVICE_WATCH_PID", std::to_string(::getpid())}};
}

void ServiceMachine::start_service() {
  process::Command command{binary("clash-zelto-service").string(), {}};
  command.env = service_env();
  // Leads a group of its own, out of reach of a kill of the test's group: it ends with the test instead.
  command.die_with_parent = true;
  // The command is a by-value parameter of the coroutine, so the coroutine's own frame keeps it
  // alive while the spawn runs.
  auto spawned = runtime::block_on(rt(), [](process::Command c) -> runtime::Task<Result<std::unique_ptr<process::Child>>> {
    co_return process::Child::spawn(c);
  }(std::move(command)));
  if (!spawned) throw std::runtime_error(spawned.error().full());
  // Stored before the wait for output, so that if the start fails below, stop_service can still
  // end the process.
  service = std::move(*spawned);
  // The first event has to be a line on standard output. An exit or a line on standard error
  // counts as a failed start, and a test that gets past this point has a service that has spoken.
  auto line = runtime::block_on(rt(), service->next_event());
  if (!line || !*line || (*line)->kind != process::Event::Kind::Stdout)
    throw std::runtime_error("the stand-in service did not start");
}

void ServiceMachine::stop_service() {
  // Nothing to do if no service was started or it was already stopped, so a test may stop it and
  // the destructor may call this again.
  if (!service) return;
  ::kill(service->pid(), SIGTERM);
  (void)runtime::block_on(rt(), service->wait());
  service.reset();
}

void ServiceMachine::write_knobs(const nlohmann::json& knobs) const {
  // Replaces the whole file, so knobs set earlier are gone unless passed again. The temporary
  // stream closes with the statement, so the text is written out on return.
  std::ofstream(knobs_file, std::ios::trunc) << knobs.dump();
}

// Reads one JSON value per line. If the log does not exist yet, the first read fails and the
// result is empty; a line that is not JSON throws.
std::vector<nlohmann::json> ServiceMachine::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(request_log);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

records::OwnerCredentials ServiceMachine::owner() const {
  return records::OwnerCredentials{records::WindowsIdentity{"S-1-22-1-0"}, app_data.string(), token};
}

void ServiceMachine::approve_core(const std::string& name) const {
  auto path = binary(name);
  std::string hex = platform::pipe::sha256_file_hex(path).value();
  nlohmann::json approvals = nlohmann::json::object();
  // Entries for other cores are kept, and with no file yet the object stays empty. The stream
  // lives only within this statement, so it is closed before the file is truncated below.
  if (std::ifstream old(state_dir / "approvals.json"); old) approvals = nlohmann::json::parse(old, nullptr, false);
  approvals[name] = {{"path", path.string()}, {"sha256", hex}};
  std::ofstream(state_dir / "approvals.json", std::ios::trunc) << approvals.dump();
}

}  // namespace tolvane::service_client::testing
