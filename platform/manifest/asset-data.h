// The plain shape of a generated asset table: what the build-time generator writes and the asset
// table reads. It holds no code, so the generated source needs nothing but this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::platform::manifest {

struct AssetEntryData {
  std::string_view path;         // request path, beginning with "/"
  std::uint32_t offset;          // start of the Brotli stream in the blob
  std::uint32_t compressed_size;
  std::uint32_t size;            // decompressed size
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct AssetTableData {
  std::uint64_t hash_key = 0;
  const AssetEntryData* entries = nullptr;
  std::size_t entry_count = 0;
  const Displacement* displacements = nullptr;
  std::size_t bucket_count = 0;
  const unsigned char* blob = nullptr;  // every compressed stream, back to back
  std::size_t blob_size = 0;
  const std::string_view* script_hashes = nullptr;  // "'sha256-…'" per script, sorted
  std::size_t script_hash_count = 0;
};

}  // namespace tolvane::platform::manifest
