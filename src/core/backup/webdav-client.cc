/*
 * Moves backup files between the local disk and one folder on a WebDAV server. Upload, download,
 * list and remove first await get_client, which hands out a cached client or builds one after
 * making sure the folder exists. The settings and the client map are immutable snapshots behind
 * atomic pointers: readers load them without a lock, while the creation gate lets one builder
 * through at a time. reset drops both snapshots, so the next use starts again from the settings.
 */
#include "src/core/backup/webdav-client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/draft/draft.h"
#include "libs/files/read-file.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"

namespace tolvane::core::backup {

namespace {

using utils::webdav::kBackupFolder;
using utils::webdav::ServerRefusal;

// Plain joining: the name is neither escaped nor checked here, so "a.zip" becomes the folder name,
// a slash and "a.zip".
std::string remote_path(std::string_view file_name) {
  return std::string(kBackupFolder) + "/" + std::string(file_name);
}

// Writes `bytes` into `path`, creating it 0600 or truncating it; a link in its place is refused.
Status write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  // The mode 0600 applies only when the file is created; an existing file is emptied but keeps the
  // mode it had.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::size_t done = 0;
  // write may accept fewer bytes than offered. With 10 bytes and a first result of 4, the next
  // call starts at offset 4 with 6 left. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the write error is saved before the descriptor is released.
      int e = errno;
      ::close(fd);
      return fail(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  return {};
}

}  // namespace

runtime::Task<WebDavSettings> committed_webdav_settings() {
  auto store = co_await config::Config::global();
  auto settings = store->settings()->committed();
  co_return WebDavSettings{settings->webdav_url, settings->webdav_username, settings->webdav_password};
}

// The client map starts empty rather than null because get_client dereferences it unchecked.
// config_ starts null, which there means the settings have not been read yet.
WebDavClient::WebDavClient(SettingsReader read_settings)
    : read_settings_(std::move(read_settings)),
      clients_(std::make_shared<const ClientMap>()),
      creation_gate_(std::make_shared<draft::EditGate>()) {}

// Clients already handed out are copies and stay usable. The map is replaced by an empty one,
// never by null.
void WebDavClient::reset() {
  config_.store(nullptr);
  clients_.store(std::make_shared<const ClientMap>());
}

runtime::Task<Result<DavClient>> WebDavClient::get_client(WebDavOperation operation) {
  // The local map pointer keeps the snapshot alive while the iterator is used, even if another
  // task swaps the map meanwhile.
  auto cached = [&]() -> std::optional<DavClient> {
    auto map = clients_.load();
    if (auto it = map->find(operation); it != map->end()) return it->second;
    return std::nullopt;
  };
  if (auto client = cached()) co_return *client;
  // One folder creation at a time: a server asked twice at once to create the folder refuses
  // one of them (mod_dav answers 403), and a use waiting here may find its kind's client made.
  draft::DraftEditGuard creating = co_await draft::wait_gate(creation_gate_);
  if (auto client = cached()) co_return *client;
  std::shared_ptr<const WebDavConfig> config = config_.load();
  if (!config) {
    auto read = read_settings_();
    WebDavSettings settings = co_await std::move(read);
    // Nothing has been cached at this point, so the next call reads the settings again.
    if (!settings.url || !settings.username || !settings.password) co_return fail(std::string(kNoWebDavConfig));
    config = std::make_shared<const WebDavConfig>(
        utils::webdav::make_config(*settings.url, *settings.username, *settings.password));
    // Shared by all kinds: once an upload has stored it, the first list reuses it and sends only
    // its own MKCOL.
    config_.store(config);
  }
  // The timeout is fixed per client and depends on the operation, which is why clients are cached
  // by kind.
  DavClient client(*config, utils::webdav::request_timeout(operation));

  // Stays empty when the failure was not an answer from the server, so the branches below test it
  // before reading a status or message.
  std::optional<ServerRefusal> refusal;
  auto op = client.mkcol(std::string(kBackupFolder), &refusal);
  Status made = co_await std::move(op);
  if (made) {
    // Success, status 405 and the "already" messages all go on to the caching step; the other
    // outcomes return an error and cache no client.
    LOG_INFO(LogType::Backup, "Successfully created backup directory");
  } else if (refusal && refusal->status == 405) {
    LOG_INFO(LogType::Backup, "Backup directory already exists");
  } else if (refusal && refusal->status == 409) {
    LOG_WARN(LogType::Backup, "Backup directory cannot be created because its parent folder does not exist");
    // Drops the configuration and the clients of all kinds, so a corrected setting is picked up on
    // the next call.
    reset();
    co_return fail("Failed to create backup directory: parent directory does not exist");
  } else if (refusal && (ascii_lower(refusal->message).find("already exist") != std::string::npos ||
                         ascii_lower(refusal->message).find("already taken") != std::string::npos)) {
    LOG_INFO(LogType::Backup, "Backup directory already exists");
  } else {
    std::string text = made.error().full();
    LOG_WARN(LogType::Backup, "Failed to create backup directory: {}", text);
    reset();
    co_return fail("Failed to create backup directory: " + text);
  }

  // Read-copy-update: the copy goes in only over the map it was made from.
  auto current = clients_.load();
  // A failed exchange loads the present map into current, and the copy is rebuilt from it. If
  // reset swaps in an empty map meanwhile, the retry publishes a map holding this client alone
  // instead of bringing the dropped ones back.
  for (;;) {
    auto next = std::make_shared<ClientMap>(*current);
    next->insert_or_assign(operation, client);
    std::shared_ptr<const ClientMap> fresh = std::move(next);
    if (clients_.compare_exchange_weak(current, fresh)) break;
  }
  co_return client;
}

runtime::Task<Status> WebDavClient::upload(std::filesystem::path local, std::string file_name) {
  auto get = get_client(WebDavOperation::Upload);
  auto client = co_await std::move(get);
  if (!client) co_return std::unexpected(std::move(client).error());
  const std::string path = remote_path(file_name);
  // Reading the file blocks, so it runs off the coroutine's own thread; local is captured by value
  // for that job.
  auto read = runtime::spawn_blocking([local] { return files::read_whole_file(local, files::kConfigFileRule); });
  auto bytes = co_await std::move(read);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  // Both attempts send this one buffer, so a retry carries the same bytes even if the file changes
  // in between.
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  constexpr auto kAttemptLimit = std::chrono::seconds(300);
  constexpr auto kPause = std::chrono::milliseconds(500);
  // The limit covers one attempt. Two timeouts and the pause add up to 300 + 0.5 + 300 = 600.5 s,
  // not counting get_client and the file read.
  auto first = runtime::timeout(kAttemptLimit, client->put(path, shared));
  Status attempt = co_await std::move(first);
  if (attempt) co_return Status{};
  LOG_WARN(LogType::Backup, "Upload failed: {}, retrying in {}ms", attempt.error().message(), kPause.count());
  co_await runtime::sleep(kPause);
  auto second = runtime::timeout(kAttemptLimit, client->put(path, shared));
  co_return co_await std::move(second);
}

runtime::Task<Status> WebDavClient::download(std::string file_name, std::filesystem::path local) {
  auto get = get_client(WebDavOperation::Download);
  auto client = co_await std::move(get);
  if (!client) co_return std::unexpected(std::move(client).error());
  // Captures nothing and takes its arguments by value, so they live in the coroutine frame for as
  // long as it runs.
  auto fetch = [](DavClient c, std::string path, std::filesystem::path to) -> runtime::Task<Status> {
    auto op = c.get(std::move(path));
    auto body = co_await std::move(op);
    if (!body) co_return std::unexpected(std::move(body).error());
    // Runs only after the whole body has arrived, so a failed GET leaves the local file untouched.
    auto write = runtime::spawn_blocking([to, bytes = std::move(*body)] { return write_private_file(to, bytes); });
    co_return co_await std::move(write);
  };
  // One limit spans both the GET and the local write.
  auto op = runtime::timeout(std::chrono::seconds(300), fetch(*client, remote_path(file_name), std::move(local)));
  co_return co_await std::move(op);
}

runtime::Task<Result<std::vector<WebDavFileEntry>>> WebDavClient::list() {
  auto get = get_client(WebDavOperation::List);
  auto client = co_await std::move(get);
  if (!client) co_return std::unexpected(std::move(client).error());
  // The limit starts after get_client, so folder creation does not use it up. The trailing slash
  // addresses the folder as a collection.
  auto op = runtime::timeout(std::chrono::seconds(30), client->list(std::string(kBackupFolder) + "/"));
  co_return co_await std::move(op);
}

runtime::Task<Status> WebDavClient::remove(std::string file_name) {
  auto get = get_client(WebDavOperation::Delete);
  auto client = co_await std::move(get);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto op = runtime::timeout(std::chrono::seconds(30), client->remove(remote_path(file_name)));
  co_return co_await std::move(op);
}

}  // namespace tolvane::core::backup
