/*
 * Answers page requests with bytes and a content type, taken from the embedded asset table or from
 * a file on disk. A front-end request is decoded into a path and tried as several candidates, each
 * hashed, compared and decompressed, before its type is chosen from the bytes or the extension.
 * Disk requests share the decoding and typing but go through the file reader. The table is only
 * read, so requests do not affect each other.
 */
#include "platform/manifest/asset-table.h"

#include <brotli/decode.h>

#include <cstring>

#include "libs/logging/log.h"
#include "platform/manifest/sip-hash.h"
#include "libs/files/read-file.h"

namespace tolvane::platform::manifest {

// The hash sends every path to some slot, known or not, so only the final comparison tells a hit
// from a miss. The generator has to use the same key, bucket count and displace arithmetic, or
// stored paths would no longer be found.
const AssetEntryData* AssetTable::find(std::string_view path) const {
  // Both counts are divisors below, so an empty table has to leave here.
  if (data_.entry_count == 0 || data_.bucket_count == 0) return nullptr;
  const PathHash h = path_hash(data_.hash_key, path);
  const Displacement& d = data_.displacements[h.g % data_.bucket_count];
  const AssetEntryData& e = data_.entries[displace(h.f1, h.f2, d.d1, d.d2) % data_.entry_count];
  return e.path == path ? &e : nullptr;
}

std::optional<std::string> AssetTable::lookup(std::string_view path) const {
  const AssetEntryData* e = find(path);
  if (!e) return std::nullopt;
  auto bytes = brotli_decompress({data_.blob + e->offset, e->compressed_size}, e->size);
  // A corrupt entry is logged and then looks like a missing one, so answer_request moves on to its
  // next candidate.
  if (!bytes) {
    LOG_FAILURE(LogType::Frontend, with_context(bytes, fmt::format("asset {} is corrupt", path)).error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

Result<PageAnswer> AssetTable::answer_request(std::string_view request_path) const {
  std::string_view trimmed = request_path;
  // One slash goes, and before decoding: "/" becomes empty and then "/index.html", while a final
  // "%2F" survives as a slash.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty()) path = "/index.html";

  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (auto bytes = lookup(candidate)) {
      // The type follows the requested path, not the candidate: "/settings" answered by
      // "/index.html" has no extension and ends as text/html.
      std::string type(content_type_for(path, *bytes));
      return PageAnswer{std::move(*bytes), std::move(type), candidate};
    }
    LOG_DEBUG(LogType::Frontend, "asset {} not found, trying the next fallback", candidate);
  }
  return fail("asset not found: " + path);
}

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only after the last slash ignores dotted folders: "/v1.2/readme" has no extension.
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace

std::string_view content_type_for(std::string_view request_path, std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(bytes, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(bytes, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(bytes, "OTTO"sv)) return "font/otf";
  // The sv suffix keeps the full length; a plain C string would end at its first zero byte,
  // leaving an empty prefix that matches all input.
  if (starts_with_bytes(bytes, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts_with_bytes(bytes, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(bytes, "GIF8"sv)) return "image/gif";
  if (starts_with_bytes(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";

  const std::string_view ext = extension_of(request_path);
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  return "text/html";
}

Result<PageAnswer> answer_local_file(std::string_view request_path) {
  // "/" + "%2Fhome%2F…" decodes to "//home/…"; a path sent unencoded has a single slash.
  std::string path = percent_decode(request_path);
  if (path.starts_with("//")) path.erase(0, 1);
  // "%00" decodes to a zero byte, at which a C-string file call would end the path early.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos)
    return fail("local file not found: " + path);
  auto bytes = files::read_whole_file(path, files::kPageFileRule);
  if (!bytes) {
    const Error& e = bytes.error();
    // A refusal names the path itself; a failed system call gets it here.
    if (e.is(ErrorKind::NotRegularFile) || e.is(ErrorKind::TooLarge) || e.is(ErrorKind::SymbolicLink))
      return fail(e.message());
    return fail(fmt::format("local file not found: {}: {}", path, e.message()));
  }
  // A file from disk is never shown as a page of its own.
  std::string type(content_type_for(path, *bytes));
  // This covers unknown extensions too, since text/html is also the fallback type.
  if (type == "text/html") type = "application/octet-stream";
  return PageAnswer{std::move(*bytes), std::move(type), std::move(path)};
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign, so a final "%2" is copied as is. Output is not
    // scanned again: "%252F" gives "%2F".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<std::string> brotli_decompress(std::span<const unsigned char> stream, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t decoded = expected_size;
  const BrotliDecoderResult r = BrotliDecoderDecompress(
      stream.size(), stream.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // The decoder replaces decoded with the count it wrote; a valid but shorter stream succeeds, so
  // the size needs its own check.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size)
    return fail(fmt::format("Brotli stream does not decode to {} bytes", expected_size));
  return out;
}

}  // namespace tolvane::platform::manifest
