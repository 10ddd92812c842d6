// A machine of the test's own with the stand-in service running on it: the socket, service
// manager, state and lock folders in one temporary folder, the service as a process, an owner with
// its application data folder and token file, and the client's settings pointing at all of it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "platform/process/process.h"
#include "service-client/records/service-requests.h"
#include "service-client/service-ipc.h"
#include "service-client/tests/core-fixture.h"

namespace tolvane::service_client::testing {

namespace fs = std::filesystem;

struct ServiceMachine {
  ServiceMachine();
  ~ServiceMachine();

  test_support::TempDir root{"tvn-service"};
  fs::path pipe_dir, manager_dir, state_dir, lock_dir, temp_dir, knobs_file, request_log, app_data;
  std::shared_ptr<ServiceIpc> ipc;
  RuntimeScope runtime;
  std::unique_ptr<platform::process::Child> service;

  runtime::Runtime& rt() { return *runtime.rt; }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> service_env() const;
  // Starts the stand-in and waits until it listens.
  void start_service();
  void stop_service();
  void write_knobs(const nlohmann::json& knobs) const;
  // The requests the service saw, one JSON object each, in order.
  [[nodiscard]] std::vector<nlohmann::json> requests() const;
  // Root's credentials with the token of the token file made for it.
  [[nodiscard]] records::OwnerCredentials owner() const;
  std::string token;
  // Approves the stand-in core under its file name, as the installer records it.
  void approve_core(const std::string& name) const;
  [[nodiscard]] static fs::path binary(const std::string& name);
};

}  // namespace tolvane::service_client::testing
