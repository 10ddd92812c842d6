// The updater's tests: a private home with a store, a loopback update endpoint on three ports (the
// release host, the update mirror and the download proxy), a minisign key pair, and the parts the
// updater is handed, with the installer launch recorded and the process exit replaced.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/test-support/clock-waits.h"
#include "libs/test-support/minisign-keys.h"
#include "libs/test-support/temp-dir.h"
#include "platform/updater/install.h"
#include "platform/updater/tests/update-endpoint.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/updater/updater-parts.h"
#include "src/core/updater/updater-state.h"

namespace tolvane::core::updater::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Package bytes of a given size that no two offsets repeat soon.
inline std::string package_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  out[0] = 'M', out[1] = 'Z';
  return out;
}

class UpdaterTest : public config::testing::StoreTest {
 protected:
  UpdaterTest() { ::unsetenv("SYSTEMROOT"); }

  // The parts as the program builds them, against the test's endpoint, key and launch.
  UpdaterParts parts(Json entry = nullptr) {
    if (entry.is_null())
      entry = Json{{"endpoints", {endpoint.endpoint()}}, {"pubkey", keys.public_key_base64()},
                   {"windows", {{"installMode", "passive"}}}};
    UpdaterParts p;
    p.facility = make_facility(entry, running, [this](platform::updater::FacilitySettings& s) {
      s.ca_file = endpoint.ca_file();
      s.program_args = {"/opt/tolvanevpn/tolvanevpn"};
      s.launcher = launcher;
      s.installer_dir = installers.path / "private";
      s.exit_process = [this](int code) {
        std::lock_guard lock(mu_);
        exits_.push_back(code);
      };
    });
    p.system_language = [this] { return system_language; };
    p.prefixes = {.mirror = endpoint.prefix(1), .proxy = endpoint.prefix(2), .release = endpoint.prefix(0)};
    p.notice_info = [this](std::string text) {
      std::lock_guard lock(mu_);
      notices_.push_back(std::move(text));
    };
    return p;
  }

  // The release address on the release host, and what each of the three hosts serves for it.
  std::string release_url(std::string_view name = "pkg/TolvaneVPN_2.0.3_x64-setup.exe") { return endpoint.url(name, 0); }
  // The path under which the mirror or the proxy host is asked for a release address.
  static std::string behind_prefix(const std::string& url) { return "/" + url; }

  // The endpoint offers `version` at `url`, signed with `comment`.
  void offer(const std::string& version, const std::string& url, const std::string& signature,
             std::optional<std::string> notes = std::nullopt) {
    Json answer{{"version", version}, {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
    if (notes) answer["notes"] = *notes;
    endpoint.answer(200, answer);
  }
  std::string sign(const std::string& package, const std::string& comment = "version:v2.0.3", bool legacy = false) {
    return keys.sign_base64(package, comment, legacy);
  }
  // Serves the package fast at `path` of `port`.
  void serve(int port, const std::string& path, const std::string& package, Json reply = Json::object()) {
    reply["file"] = endpoint.put_file("p" + std::to_string(++files_), package);
    endpoint.route(port, path, reply);
  }

  fs::path cache_dir() const { return home_ / "update_cache"; }
  void set_auto_check(std::optional<bool> on) {
    auto s = store()->settings();
    s->edit_draft([&](config::IZelto& z) { z.auto_check_update = on; });
    s->apply();
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  // The log lines that contain `text`, in order.
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& l : log->lines())
      if (l.message.find(text) != std::string::npos) out.push_back(l.message);
    return out;
  }

  std::string running = "2.0.2";
  std::optional<std::string> system_language;
  logging::ScopedCapture log;
  test_support::UpdateEndpoint endpoint{3};
  test_support::MinisignKeys keys;
  test_support::TempDir installers{"tvn-installers"};
  std::shared_ptr<platform::updater::RecordingLauncher> launcher = std::make_shared<platform::updater::RecordingLauncher>();
  std::shared_ptr<UpdaterState> state = std::make_shared<UpdaterState>();

 private:
  std::mutex mu_;
  std::vector<std::string> notices_;
  std::vector<int> exits_;
  int files_ = 0;
};

}  // namespace tolvane::core::updater::testing
