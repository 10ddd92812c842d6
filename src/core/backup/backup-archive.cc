/*
 * Writes the program's configuration into a zip archive, reads such an archive back, and installs
 * the files it held. For a backup, create_backup picks a name in a private temporary folder and
 * write_archive feeds the files through StoredZipWriter, with the WebDAV account removed from the
 * settings on the way. For a restore, read_backup_archive checks the archive's whole directory
 * before it unpacks an entry into memory. install_archive_files then writes the unpacked files to
 * a staging folder and passes their names to the staging helpers, which can also roll the change
 * back.
 */
#include "src/core/backup/backup-archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/base/utf8.h"
#include "libs/files/read-file.h"
#include "libs/files/write-file.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "libs/yaml/yaml.h"
#include "src/config/profiles.h"
#include "src/utils/dirs.h"
#include "src/utils/restore-staging.h"

namespace tolvane::core::backup {

namespace fs = std::filesystem;

namespace {

// The bounds of an archive, one set for the archives the program writes and those a restore reads:
// the writer refuses to grow past them, so a restore never takes a home whose next backup fails.
// The entries are those the end record can count (no zip64); the bytes are the files' own.
constexpr std::size_t kMaxArchiveEntries = 0xFFFF;
constexpr std::uint64_t kMaxEntryBytes = files::kConfigFileRule.max_bytes;
// This is 268435456 bytes. The header allowance below adds 65535 * 1024 = 67107840, so the largest
// archive file accepted is 335543296 bytes.
constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{256} << 20;
// The file itself: the bytes and, for each entry, its two headers with a long name and the extra
// fields other zip tools add. A bigger file is refused before its directory is read.
constexpr std::uint64_t kMaxArchiveFileBytes = kMaxArchiveBytes + std::uint64_t{kMaxArchiveEntries} * 1024;
// Every offset of the largest archive fits the 32-bit fields the writer uses.
static_assert(kMaxArchiveFileBytes < 0xFFFFFFF0u);
// The trailing slash lets one constant serve both as the name of the folder's own entry and as the
// prefix of the files in it.
constexpr std::string_view kProfilesDir = "profiles/";

// With "a.yaml" and ENOENT this gives "a.yaml: No such file or directory (os error 2)"; an empty
// `what` drops the colon too. Callers must take errno before another call can change it.
Error os_error(std::string_view what, int e) {
  return Error(fmt::format("{}{}{} (os error {})", what, what.empty() ? "" : ": ", std::strerror(e), e));
}

// --- Writing -------------------------------------------------------------------------------------

std::uint32_t crc32(std::string_view data) {
  // The table holds the CRC of each byte value for the reflected polynomial that zip uses. It is
  // built on the first call and shared afterwards.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting at the end is part of the zip CRC. Empty data therefore
  // gives 0, the value that add writes for a folder.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// An MS-DOS time and date of a UTC reading; outside 1980..2107 it is 1980-01-01 00:00:00.
std::pair<std::uint16_t, std::uint16_t> dos_time(std::chrono::system_clock::time_point utc) {
  std::time_t t = std::chrono::system_clock::to_time_t(utc);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  // The year has seven bits counted from 1980, hence the upper limit of 2107. Month and day start
  // at 1, so the fallback date is (1 << 5) | 1 = 33 and not 0.
  if (year < 1980 || year > 2107) return {0, static_cast<std::uint16_t>((1 << 5) | 1)};
  // Seconds are stored halved to fit five bits: 13:45:31 becomes (13 << 11) | (45 << 5) | 15 =
  // 28079 and reads back as 13:45:30.
  auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// Zip fields are little-endian, so the bytes are written low first whatever the host's order:
// 0x0800 becomes 00 08.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// A zip writer of stored entries onto one descriptor, with Unix modes in the external attributes.
class StoredZipWriter {
 public:
  // The descriptor is borrowed and is not closed here. Offsets are counted from 0, so writing has
  // to begin at the start of the file.
  explicit StoredZipWriter(int fd) : fd_(fd) {}

  // Writes an entry's local header and data at once and keeps its central record in memory for
  // finish. After a failed add the central record and the entry count already include the entry,
  // so the archive has to be abandoned, as write_archive does by returning.
  Status add(std::string_view name, std::string_view data, bool directory,
             std::pair<std::uint16_t, std::uint16_t> when) {
    // The single size is tested before the sum. The total limit also keeps the sizes and offsets
    // within their 32-bit fields.
    if (entries_ >= kMaxArchiveEntries || data.size() > kMaxEntryBytes || bytes_ + data.size() > kMaxArchiveBytes)
      return fail("the backup archive grew too large");
    bytes_ += data.size();
    const std::uint32_t crc = directory ? 0 : crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    // The fields both headers share: version needed, UTF-8 names, stored, time, CRC, sizes.
    auto shared_fields = [&](std::string& out) {
      put16(out, 20);
      put16(out, 0x0800);
      put16(out, 0);
      put16(out, when.first);
      put16(out, when.second);
      put32(out, crc);
      put32(out, size);
      put32(out, size);
      put16(out, static_cast<std::uint16_t>(name.size()));
      put16(out, 0);
    };
    std::string local;
    put32(local, 0x04034b50);
    shared_fields(local);
    local += name;
    // The Unix mode sits in the upper 16 bits, and 0x10 is the MS-DOS folder flag.
    // read_backup_archive takes the entry's type from these same bits.
    std::uint32_t mode = directory ? (040755u << 16) | 0x10u : (0100644u << 16);
    put32(central_, 0x02014b50);
    put16(central_, (3 << 8) | 20);  // made by Unix
    shared_fields(central_);
    // These three zeros are the comment length, the disk number and the internal attributes.
    put16(central_, 0);
    put16(central_, 0);
    put16(central_, 0);
    put32(central_, mode);
    // The record needs the offset where the local header starts, so it must be built before
    // write_all below moves offset_.
    put32(central_, static_cast<std::uint32_t>(offset_));
    central_ += name;
    ++entries_;
    TVN_TRY(write_all(local));
    TVN_TRY(write_all(data));
    return {};
  }

  // Completes the archive with the central directory and the end record. Call it once, after the
  // last add; without it the file has no directory for a reader to find.
  Status finish() {
    // Taken before the directory is written, because write_all advances offset_.
    const auto central_offset = static_cast<std::uint32_t>(offset_);
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // The count appears twice, for this disk and for the whole archive. add stops at 65535
    // entries, so it fits 16 bits.
    put16(end, static_cast<std::uint16_t>(entries_));
    put16(end, static_cast<std::uint16_t>(entries_));
    put32(end, static_cast<std::uint32_t>(central_.size()));
    put32(end, central_offset);
    put16(end, 0);
    TVN_TRY(write_all(central_));
    return write_all(end);
  }

 private:
  // Repeats after short writes and interrupted calls. offset_ grows by what the system accepted,
  // so it matches the position in the file.
  Status write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error("", errno));
      data.remove_prefix(static_cast<std::size_t>(n));
      offset_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  int fd_;
  std::uint64_t offset_ = 0;
  // Counts the files' own bytes without headers, unlike offset_, which counts everything written.
  std::uint64_t bytes_ = 0;
  std::size_t entries_ = 0;
  std::string central_;
};

Result<std::string> read_source(const fs::path& path) {
  return files::read_whole_file(path, files::kConfigFileRule);
}

// The value as plain data: tags and scalar styles dropped, mapping keys in byte order.
yaml::Value plain_sorted(const yaml::Value& in) {
  // Removes the tag of this value; the recursive calls below do the same for sequence items and
  // mapping values.
  const yaml::Value& v = in.untagged();
  switch (v.kind()) {
    case yaml::Value::Kind::Null: return yaml::Value();
    case yaml::Value::Kind::Bool: return yaml::Value(*v.as_bool());
    case yaml::Value::Kind::Number: return yaml::Value(*v.as_number());
    case yaml::Value::Kind::String: return yaml::Value(*v.as_string());
    case yaml::Value::Kind::Sequence: {
      yaml::Value::Sequence out;
      for (const auto& item : *v.as_sequence()) out.push_back(plain_sorted(item));
      return yaml::Value(std::move(out));
    }
    case yaml::Value::Kind::Mapping: {
      std::vector<std::pair<std::string, yaml::Value>> entries;
      for (const auto& e : *v.as_mapping()) {
        const yaml::Value& k = e.key().untagged();
        // A key that is not text is turned into its YAML text, so the number 7 becomes "7".
        // Trailing newlines are then cut, from text keys as well.
        std::string key = k.as_string() ? *k.as_string() : yaml::to_string(k);
        while (!key.empty() && key.back() == '\n') key.pop_back();
        entries.emplace_back(std::move(key), plain_sorted(e.value));
      }
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      yaml::Mapping out;
      for (auto& [k, val] : entries) out.push_back_unique(yaml::Value(k), std::move(val));
      return yaml::Value(std::move(out));
    }
    case yaml::Value::Kind::Tagged: break;
  }
  return yaml::Value();
}

bool present(const fs::path& p) {
  // Uses lstat, so a symbolic link with a missing target still counts as a taken name.
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// A fresh subfolder of the private folder, for an archive whose name is already taken there.
Result<fs::path> fresh_subfolder(const fs::path& dir) {
  // mkdtemp replaces the six X in place and creates the folder with mode 0700, so the string holds
  // the real path afterwards.
  std::string pattern = (dir / "XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(os_error("", errno));
  return fs::path(pattern);
}

// Collects the files in a fixed order and stops at the first error. A profiles folder that cannot
// be opened is passed over, leaving just its folder entry, and dns_config.yaml is optional; a
// failed read of config.yaml, the settings or the profile list ends the backup.
Status write_archive(int fd) {
  fs::path home = TVN_TRY(utils::dirs::app_home_dir());
  StoredZipWriter zip(fd);
  TVN_TRY(zip.add(kProfilesDir, "", true, dos_time(clock().system_now())));
  const auto when = dos_time(clock().system_now());
  fs::path profiles = TVN_TRY(utils::dirs::app_profiles_dir());
  std::error_code ec;
  fs::directory_iterator it(profiles, ec);
  if (!ec) {
    // When increment fails it sets ec and turns the iterator into the end iterator. The loop then
    // stops as if finished, which is why ec is tested after it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code st;
      if (!fs::is_regular_file(it->path(), st)) continue;
      std::string file = it->path().filename().string();
      // The headers declare their names to be UTF-8, so a name in another encoding cannot be
      // stored truthfully.
      if (!valid_utf8(file)) return fail("Invalid file name encoding");
      std::string bytes = TVN_TRY(read_source(it->path()));
      TVN_TRY(zip.add(std::string(kProfilesDir) + file, bytes, false, when));
    }
    if (ec) return std::unexpected(os_error("", ec.value()));
  }
  std::string config = TVN_TRY(read_source(home / "config.yaml"));
  TVN_TRY(zip.add("config.yaml", config, false, when));
  std::string settings = TVN_TRY(read_source(TVN_TRY(utils::dirs::zelto_path())));
  // The settings are stored without the WebDAV address, user name and password, so a restored
  // zelto.yaml does not carry them.
  TVN_TRY(zip.add("zelto.yaml", TVN_TRY(sanitize_settings_text(settings)), false, when));
  std::error_code dns_ec;
  if (fs::exists(home / "dns_config.yaml", dns_ec)) {
    std::string dns = TVN_TRY(read_source(home / "dns_config.yaml"));
    TVN_TRY(zip.add("dns_config.yaml", dns, false, when));
  }
  std::string list = TVN_TRY(read_source(TVN_TRY(utils::dirs::profiles_path())));
  TVN_TRY(zip.add("profiles.yaml", list, false, when));
  return zip.finish();
}

// --- Reading -------------------------------------------------------------------------------------

// Where the layout puts an entry: the top-level files, "profiles/" and the plain names under it.
bool allowed_name(std::string_view name) {
  static const std::set<std::string_view> kTop = {"config.yaml", "zelto.yaml", "dns_config.yaml", "profiles.yaml"};
  if (kTop.contains(name)) return true;
  if (!name.starts_with(kProfilesDir)) return false;
  std::string_view file = name.substr(kProfilesDir.size());
  // The file part must be a valid profile file name. The bare "profiles/" gives an empty part and
  // is refused here; read_backup_archive handles that entry before it asks.
  return !file.empty() && config::validate_profile_file_name(file).has_value() &&
         file.find('\\') == std::string_view::npos && file.find('\0') == std::string_view::npos;
}

struct ZipCloser {
  // Closes the archive without writing changes, together with the descriptor it took over.
  void operator()(zip_t* z) const { zip_discard(z); }
};

Result<std::string> read_entry(zip_t* za, zip_uint64_t index, const zip_stat_t& st) {
  // Method 93 is zstd. Such an entry is fetched in its compressed form and unpacked below, so
  // reading it does not depend on libzip having been built with zstd.
  const bool zstd = st.comp_method == 93;
  zip_file_t* f = zip_fopen_index(za, index, zstd ? ZIP_FL_COMPRESSED : 0);
  if (!f) return fail(fmt::format("failed to read {} from the backup archive: {}", st.name, zip_strerror(za)));
  std::string raw(zstd ? st.comp_size : st.size, '\0');
  zip_int64_t got = 0;
  while (static_cast<zip_uint64_t>(got) < raw.size()) {
    zip_int64_t n = zip_fread(f, raw.data() + got, raw.size() - static_cast<zip_uint64_t>(got));
    if (n < 0) {
      // The message belongs to the open entry, so it is copied before zip_fclose frees it.
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      return fail(fmt::format("failed to read {} from the backup archive: {}", st.name, why));
    }
    // An early end leaves `got` short of the expected size, and the comparison after the loop
    // reports it.
    if (n == 0) break;
    got += n;
  }
  // One more read reaches the end, where the reader checks the CRC of what it decompressed.
  char extra = 0;
  zip_int64_t tail = zip_fread(f, &extra, 1);
  std::string why = tail < 0 ? zip_file_strerror(f) : "";
  int closed = zip_fclose(f);
  // The tail must be exactly 0: a positive value means that the entry holds more than its stated
  // size, a negative one that reading or the CRC check failed.
  if (tail != 0 || closed != 0 || static_cast<zip_uint64_t>(got) != raw.size())
    return fail(fmt::format("failed to read {} from the backup archive: {}", st.name,
                            why.empty() ? "the entry is damaged" : why));
  if (!zstd) return raw;
  // The buffer has exactly the stated size. Data that unpacks to more makes ZSTD_decompress return
  // an error, and data that unpacks to less fails the comparison with st.size.
  std::string out(st.size, '\0');
  std::size_t n = ZSTD_decompress(out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n) || n != st.size)
    return fail(fmt::format("failed to read {} from the backup archive: the zstd data is damaged", st.name));
  // Reading the compressed form bypasses libzip's own CRC check, so the unpacked bytes are checked
  // here.
  if (crc32(out) != st.crc) return fail(fmt::format("failed to read {} from the backup archive: CRC error", st.name));
  return out;
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the call fail if the name exists, even as a symbolic link, so a repeated name
  // cannot overwrite a file already staged.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(path.string(), errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(os_error(path.string(), e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(os_error(path.string(), errno));
  return {};
}

}  // namespace

// The stamp has a resolution of one second, so two backups within the same second get the same
// name; create_backup deals with that.
std::string backup_file_name(std::chrono::system_clock::time_point local_now) {
  std::time_t t = std::chrono::system_clock::to_time_t(local_now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  return fmt::format("windows-backup-{}.zip", stamp);
}

Result<std::string> sanitize_settings_text(std::string_view text) {
  yaml::Document doc = yaml::Document::parse(text);
  // Text without a document is refused, so an empty settings file is not archived as a null value.
  // Syntax errors are left to the parse below, which reports them.
  if (!doc.syntax_error() && !doc.root()) return fail("EOF while parsing a value");
  auto value = yaml::parse(text);
  if (!value) return fail(value.error().text());
  yaml::Value plain = plain_sorted(*value);
  // Keys are compared after plain_sorted has made them untagged text, so a tagged key is found
  // too. Just the top level is searched, and a root that is not a mapping has nothing to remove.
  if (auto* root = plain.as_mapping()) {
    for (const char* key : {"webdav_username", "webdav_password", "webdav_url"}) root->shift_remove(key);
  }
  return yaml::to_string(plain);
}

Result<fs::path> private_archive_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail("failed to find the temporary directory: " + ec.message());
  fs::path dir = tmp / fmt::format("tolvanevpn-backup-{}", ::geteuid());
  // An existing folder is accepted at this point because the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(dir.string(), errno));
  struct stat st{};
  // lstat examines the name itself, so a symbolic link fails the folder test. The mask 077 covers
  // the rights of group and others: mode 0755 leaves 055 and is refused, 0700 leaves 0.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("the backup folder {} in the temporary directory is not private", dir.string()));
  return dir;
}

// Removes the extra subfolder that create_backup may have made. Delete the archive first, since
// rmdir fails on a folder that still holds something.
void release_archive_folder(const fs::path& archive_path) {
  auto dir = private_archive_dir();
  if (!dir) return;
  fs::path parent = archive_path.parent_path();
  // For an archive directly in the private folder the grandparent is the temporary directory, so
  // the test fails and the shared folder stays.
  if (parent.parent_path() == *dir) ::rmdir(parent.c_str());  // only when empty
}

// True means that the file was written. False means that it was not placed, which create_backup
// treats as a name already taken; other failures come back as errors.
Result<bool> write_file_into_place(const fs::path& path, const std::function<Status(int fd)>& fill, bool replace) {
  auto placed = files::write_file_into_place(
      path, [&fill](files::FileOutput& out) { return fill(out.fd()); },
      {.mode = 0600, .placement = replace ? files::Placement::Replace : files::Placement::CreateOnly});
  if (!placed) return std::unexpected(std::move(placed).error());
  return *placed == files::Placed::Written;
}

runtime::Task<Result<BackupArchive>> create_backup() {
  // The file work blocks, so it runs through spawn_blocking and the coroutine waits for its
  // result.
  auto op = runtime::spawn_blocking([]() -> Result<BackupArchive> {
    std::string name = backup_file_name(clock().system_now());
    const fs::path dir = TVN_TRY(private_archive_dir());
    // Two archives of one second are made apart: the later one in a fresh subfolder.
    fs::path folder = present(dir / name) ? TVN_TRY(fresh_subfolder(dir)) : dir;
    // Runs at most twice: if the name gets taken in the private folder between the check and the
    // placement, the second round uses a fresh subfolder, and a refusal there is final.
    for (;;) {
      auto placed = write_file_into_place(folder / name, write_archive, false);
      if (placed && *placed) return BackupArchive{name, folder / name};
      // Clears away the unused subfolder before either error return; the shared private folder is
      // left in place.
      if (folder != dir) ::rmdir(folder.c_str());
      if (!placed) return std::unexpected(std::move(placed).error());
      if (folder != dir) return fail("failed to find a free name for the backup archive");
      folder = TVN_TRY(fresh_subfolder(dir));
    }
  });
  co_return co_await std::move(op);
}

Result<std::vector<ArchiveFile>> read_backup_archive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("", errno));
  struct stat st{};
  // The type and size are read from the open descriptor, so they describe the very file that is
  // unpacked, even if the path is changed meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path.string()));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveFileBytes) {
    ::close(fd);
    return fail(fmt::format("the backup archive is larger than a backup can be ({} bytes)", kMaxArchiveFileBytes));
  }
  int err = 0;
  // On success the archive owns the descriptor, so the later returns leave closing to ZipCloser;
  // the failure branch still has to close it. ZIP_CHECKCONS asks libzip for stricter consistency
  // checks.
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    ::close(fd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail("failed to read the backup archive: " + why);
  }
  std::set<std::string> seen;
  std::uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxArchiveEntries)
    return fail(fmt::format("the backup archive holds {} entries, more than a backup can have ({})", count,
                            kMaxArchiveEntries));
  // Every entry's name, kind and size first: nothing is unpacked from an archive the bounds refuse.
  std::vector<std::pair<zip_uint64_t, zip_stat_t>> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &zs) != 0)
      return fail("failed to read the backup archive: " + std::string(zip_strerror(za.get())));
    // A missing name becomes empty text, which allowed_name refuses.
    std::string name = zs.name ? zs.name : "";
    if (!seen.insert(name).second) return fail(fmt::format("the backup archive holds {} twice", name));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) != 0)
      attributes = 0;
    // The type bits have a meaning just for entries made by Unix: mode 0100644 gives 0100000, a
    // regular file. Zero stands for an unknown type and is accepted.
    const std::uint32_t unix_type = opsys == ZIP_OPSYS_UNIX ? (attributes >> 16) & 0170000u : 0;
    // The folder entry is checked but not collected, since install_archive_files creates the
    // folder itself.
    if (name == kProfilesDir) {
      if (unix_type != 0 && unix_type != 0040000u) return fail("the backup archive's profiles/ is not a folder");
      continue;
    }
    if (!allowed_name(name)) return fail(fmt::format("the backup archive holds an unexpected entry \"{}\"", name));
    // Entries from other systems have no Unix type, so the MS-DOS folder flag is tested for them
    // instead.
    if ((unix_type != 0 && unix_type != 0100000u) || (opsys != ZIP_OPSYS_UNIX && (attributes & 0x10)))
      return fail(fmt::format("the backup archive's {} is not a regular file", name));
    if (!(zs.valid & ZIP_STAT_SIZE) || zs.size > kMaxEntryBytes)
      return fail(fmt::format("the backup archive's {} is too large", name));
    // Adds up the stated sizes. read_entry refuses an entry whose data does not match its stated
    // size, so the bound also holds for what is really unpacked.
    if ((total += zs.size) > kMaxArchiveBytes)
      return fail(fmt::format("the backup archive unpacks to more than a backup can hold ({} bytes)", kMaxArchiveBytes));
    if (zs.comp_method != ZIP_CM_STORE && zs.comp_method != ZIP_CM_DEFLATE && zs.comp_method != 93)
      return fail(fmt::format("the backup archive's {} uses an unsupported compression method", name));
    // zs.name points into memory owned by the archive, so these records are usable just while `za`
    // is open.
    entries.emplace_back(static_cast<zip_uint64_t>(i), zs);
  }
  // Restoring only item files, or nothing, would answer success and change no configuration.
  if (std::none_of(entries.begin(), entries.end(),
                   [](const auto& e) { return !std::string_view(e.second.name).starts_with(kProfilesDir); }))
    return fail(std::string(kNoConfigurationFile));
  std::vector<ArchiveFile> out;
  for (const auto& [index, zs] : entries) {
    // One damaged entry fails the whole read, so the caller does not receive a partial set of
    // files.
    std::string bytes = TVN_TRY(read_entry(za.get(), index, zs));
    out.push_back(ArchiveFile{zs.name, std::move(bytes)});
  }
  return out;
}

Result<StagingDir> StagingDir::create(const fs::path& home) {
  std::string pattern = (home / (std::string(utils::staging::kRestoreStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(os_error("failed to create the restore's staging folder", errno));
  return StagingDir(fs::path(pattern));
}

StagingDir::~StagingDir() {
  // An empty path means that this object has no folder to remove.
  if (path_.empty()) return;
  if (Status removed = utils::staging::remove_staging(path_); !removed)
    LOG_ERROR(LogType::Backup, "The restore's staging folder stays for the next start: {}", removed.error().full());
}

// mkstemp creates the file to reserve the name, so the caller receives the path of an existing
// empty file. The stem "a" gives "a-" and six generated characters.
Result<fs::path> StagingDir::unique_file(std::string_view stem) {
  std::string pattern = (path_ / (std::string(stem) + "-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(os_error("", errno));
  ::close(fd);
  return fs::path(pattern);
}

// Works from the staging folder, so call it before the StagingDir that owns that folder is
// destroyed.
Status InstalledFiles::put_back() { return utils::staging::roll_back_staged(home_, staging_); }

Result<InstalledFiles> install_archive_files(const fs::path& home, const StagingDir& staging,
                                             const std::vector<ArchiveFile>& files,
                                             const utils::staging::StepHook& hook) {
  const fs::path incoming = utils::staging::incoming_dir(staging.path());
  // mkdir makes one level at a time, so the parent comes first in the list.
  for (const fs::path& d : {incoming, incoming / "profiles"})
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(d.string(), errno));
  std::vector<std::string> names;
  for (const auto& f : files) {
    // The names are joined as they stand, so the list must already have passed the name checks of
    // read_backup_archive.
    TVN_TRY(write_new_file(incoming / f.name, f.bytes));
    names.push_back(f.name);
  }
  // The files are staged completely before this step, so a failure while writing them leaves the
  // home's current configuration untouched.
  TVN_TRY(utils::staging::install_staged(home, staging.path(), names, hook));
  return InstalledFiles(home, staging.path());
}

}  // namespace tolvane::core::backup
