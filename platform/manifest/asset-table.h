// The embedded front end: every file of the front end's build output as one Brotli stream, found by
// a perfect hash fixed at build time. The shell answers each page request of the web view from it,
// so the program reads nothing of the front end from disk and every client-side route reloads into
// the entry document.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "platform/manifest/asset-data.h"

namespace tolvane::platform::manifest {

// Bytes and content type of one answered page request.
struct PageAnswer {
  std::string bytes;
  std::string content_type;
  std::string served_path;  // the table entry that answered, after fallbacks
};

class AssetTable {
 public:
  explicit AssetTable(const AssetTableData& data) : data_(data) {}

  // The entry with exactly this path: one hash, one comparison.
  [[nodiscard]] const AssetEntryData* find(std::string_view path) const;

  // Decompressed bytes of the entry with exactly this path, or nothing.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view path) const;

  // A request of the front end's own origin: trailing slash dropped, percent-decoded, then the
  // path itself, path + ".html", path + "/index.html" and finally "/index.html". Fails with
  // "asset not found: <path>" only when even the entry document is missing.
  [[nodiscard]] Result<PageAnswer> answer_request(std::string_view request_path) const;

  [[nodiscard]] std::span<const AssetEntryData> entries() const { return {data_.entries, data_.entry_count}; }
  [[nodiscard]] std::span<const std::string_view> script_hashes() const {
    return {data_.script_hashes, data_.script_hash_count};
  }

 private:
  AssetTableData data_;
};

// A file from disk through the asset scheme, which the front end uses for the icons the back end
// downloaded: the request path is "/" followed by the file's absolute path, percent-encoded. Only
// regular files of at most 16 MiB are answered (the reader of files a page asks for), and never as
// a page: what would be "text/html" is "application/octet-stream".
[[nodiscard]] Result<PageAnswer> answer_local_file(std::string_view request_path);

// Content type of an answer: from the bytes where their format is recognisable (fonts, icons,
// images), else from the extension of the requested path; an unknown extension is text/html.
[[nodiscard]] std::string_view content_type_for(std::string_view request_path, std::string_view bytes);

// "%2F" style escapes decoded; a malformed escape stays as written.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Brotli stream to bytes; fails on a corrupt stream or a size other than the expected one.
[[nodiscard]] Result<std::string> brotli_decompress(std::span<const unsigned char> stream, std::size_t expected_size);

}  // namespace tolvane::platform::manifest
