// `WebDavClient`: the program's one way to the user's WebDAV server, with one ready client per kind
// of work.
//
// The first use of a kind reads the three WebDAV settings (once, then cached in the `config` slot),
// builds a client and creates the backup folder on the server with MKCOL, one kind after another;
// later uses of that kind send nothing extra. Both slots are shared pointers replaced whole by
// atomic exchange, so readers never wait and an operation in flight keeps the client it started
// with across a `reset`. A change of the settings reaches the clients only through `reset` (saving
// the WebDAV settings, a failed upload, a failed MKCOL).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/utils/webdav/dav-client.h"

namespace tolvane::draft {
class EditGate;
}

namespace tolvane::core::backup {

using utils::webdav::DavClient;
using utils::webdav::WebDavConfig;
using utils::webdav::WebDavFileEntry;
using utils::webdav::WebDavOperation;

inline constexpr std::string_view kNoWebDavConfig =
    "Unable to create web dav client, please make sure the webdav config is correct";

// The three settings as they stand; an absent one is none, an empty text is present.
struct WebDavSettings {
  std::optional<std::string> url, username, password;
};

// The committed settings of the configuration store.
[[nodiscard]] runtime::Task<WebDavSettings> committed_webdav_settings();

class WebDavClient {
 public:
  using SettingsReader = std::function<runtime::Task<WebDavSettings>()>;

  // `read_settings` is where the settings come from: the store's committed record by default.
  explicit WebDavClient(SettingsReader read_settings = committed_webdav_settings);
  WebDavClient(const WebDavClient&) = delete;
  WebDavClient& operator=(const WebDavClient&) = delete;

  // The cached client of `operation`, else a new one after the MKCOL of the backup folder.
  [[nodiscard]] runtime::Task<Result<DavClient>> get_client(WebDavOperation operation);
  // Empties both slots; the next use of each kind reads the settings and sends MKCOL again.
  void reset();

  // PUT of the file as folder/`file_name`: read once, at most two attempts of 300 s with 500 ms
  // between them, each failure of the first attempt logged as a warning.
  [[nodiscard]] runtime::Task<Status> upload(std::filesystem::path local, std::string file_name);
  // GET of folder/`file_name` into `local` (created 0600 or truncated), within 300 s.
  [[nodiscard]] runtime::Task<Status> download(std::string file_name, std::filesystem::path local);
  // The files of the backup folder, within 30 s.
  [[nodiscard]] runtime::Task<Result<std::vector<WebDavFileEntry>>> list();
  // DELETE of folder/`file_name`, within 30 s.
  [[nodiscard]] runtime::Task<Status> remove(std::string file_name);

 private:
  using ClientMap = std::map<WebDavOperation, DavClient>;

  SettingsReader read_settings_;
  std::atomic<std::shared_ptr<const WebDavConfig>> config_;
  std::atomic<std::shared_ptr<const ClientMap>> clients_;
  std::shared_ptr<draft::EditGate> creation_gate_;  // held while a kind's folder creation runs
};

}  // namespace tolvane::core::backup
