// Build-time generator of an asset table: every file below a folder becomes one Brotli stream in a
// blob that the generated source embeds with .incbin, plus the perfect-hash displacements and the
// script hash list. The output only changes when an input changes, so rebuilds stay cheap.
//
//   tolvane-asset-gen INPUT_DIR OUTPUT_CC OUTPUT_BIN FUNCTION_NAME
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "platform/manifest/sip-hash.h"

namespace fs = std::filesystem;
using tolvane::platform::manifest::displace;
using tolvane::platform::manifest::path_hash;

namespace {

struct Asset {
  std::string path;  // "/index.html", "/assets/…"
  std::string bytes;
  std::string compressed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "tolvane-asset-gen: Brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string cxx_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

struct Layout {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slot_of;  // asset index -> table slot
};

// Hash and displace: buckets of about five, the largest placed first; each bucket takes the first
// displacement pair under which all its members land on free slots. A key that leaves a bucket
// unplaceable is replaced by the next one.
bool try_layout(const std::vector<Asset>& assets, std::uint64_t key, Layout& out) {
  const std::size_t n = assets.size();
  // The displacements are 32-bit: a larger table has no layout (and its search would never end).
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  const std::size_t buckets = (n + 4) / 5;
  std::vector<std::vector<std::size_t>> members(buckets);
  std::vector<tolvane::platform::manifest::PathHash> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = path_hash(key, assets[i].path);
    members[hashes[i].g % buckets].push_back(i);
  }
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  out.key = key;
  out.displacements.assign(buckets, {0, 0});
  out.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> tried;
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        tried.clear();
        bool ok = true;
        for (std::size_t i : members[b]) {
          const std::size_t slot = displace(hashes[i].f1, hashes[i].f2, d1, d2) % n;
          if (taken[slot] || std::find(tried.begin(), tried.end(), slot) != tried.end()) {
            ok = false;
            break;
          }
          tried.push_back(slot);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < members[b].size(); ++k) {
          taken[tried[k]] = true;
          out.slot_of[members[b][k]] = tried[k];
        }
        out.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tolvane-asset-gen INPUT_DIR OUTPUT_CC OUTPUT_BIN FUNCTION_NAME\n";
    return 2;
  }
  const fs::path input = argv[1];
  const fs::path output_cc = argv[2];
  const fs::path output_bin = argv[3];
  const std::string function = argv[4];

  std::vector<Asset> assets;
  for (const auto& e : fs::recursive_directory_iterator(input)) {
    if (!e.is_regular_file()) continue;
    Asset a;
    // Appended, not prefixed ("/" + …): g++ 12 at -O3 takes the insertion at the front for an overlapping copy.
    a.path = "/";
    a.path += fs::relative(e.path(), input).generic_string();
    a.bytes = read_file(e.path());
    assets.push_back(std::move(a));
  }
  if (assets.empty()) {
    std::cerr << "tolvane-asset-gen: no files below " << input << "\n";
    return 1;
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });

  // The largest files first, so the workers finish together.
  std::vector<std::size_t> work(assets.size());
  for (std::size_t i = 0; i < work.size(); ++i) work[i] = i;
  std::sort(work.begin(), work.end(), [&](std::size_t a, std::size_t b) { return assets[a].bytes.size() > assets[b].bytes.size(); });
  std::atomic<std::size_t> next{0};
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < work.size();) assets[work[k]].compressed = brotli(assets[work[k]].bytes);
    });
  for (auto& t : pool) t.join();

  Layout layout;
  std::uint64_t key = 0x5a656c746f415354ULL;
  while (!try_layout(assets, key, layout)) ++key;

  std::vector<const Asset*> by_slot(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) by_slot[layout.slot_of[i]] = &assets[i];

  std::string blob;
  std::vector<std::size_t> offsets(assets.size());
  for (std::size_t s = 0; s < by_slot.size(); ++s) {
    offsets[s] = blob.size();
    blob += by_slot[s]->compressed;
  }
  std::vector<std::string> hashes;
  for (const Asset& a : assets)
    if (a.path.ends_with(".js")) hashes.push_back(script_hash(a.bytes));
  std::sort(hashes.begin(), hashes.end());

  std::string symbol = "tvn_asset_blob_" + function;
  std::ostringstream cc;
  cc << "// Generated by tolvane-asset-gen from " << input.generic_string() << "; do not edit.\n"
     << "#include \"platform/manifest/asset-data.h\"\n\n"
     << "__asm__(\".section .rodata\\n.balign 16\\n.global " << symbol << "\\n.hidden " << symbol << "\\n"
     << symbol << ":\\n.incbin \\\"" << fs::absolute(output_bin).generic_string() << "\\\"\\n.byte 0\\n.previous\\n\");\n"
     << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
     << "namespace tolvane::platform::manifest {\nnamespace {\n"
     << "using namespace std::string_view_literals;\n"
     << "constexpr AssetEntryData kEntries[] = {\n";
  for (std::size_t s = 0; s < by_slot.size(); ++s)
    cc << "  {" << cxx_string(by_slot[s]->path) << "sv, " << offsets[s] << "u, " << by_slot[s]->compressed.size()
       << "u, " << by_slot[s]->bytes.size() << "u},\n";
  cc << "};\nconstexpr Displacement kDisplacements[] = {\n";
  for (auto [d1, d2] : layout.displacements) cc << "  {" << d1 << "u, " << d2 << "u},\n";
  cc << "};\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : hashes) cc << "  " << cxx_string(h) << "sv,\n";
  if (hashes.empty()) cc << "  \"\"sv,\n";
  cc << "};\n}  // namespace\n\n"
     << "const AssetTableData& " << function << "() {\n"
     << "  static const AssetTableData data{" << layout.key << "ull, kEntries, " << by_slot.size() << ", kDisplacements, "
     << layout.displacements.size() << ", " << symbol << ", " << blob.size() << ", kScriptHashes, " << hashes.size()
     << "};\n  return data;\n}\n\n}  // namespace tolvane::platform::manifest\n";

  // Written only when different, so an unchanged front end compiles nothing again.
  auto write_if_changed = [](const fs::path& p, const std::string& content) {
    if (fs::exists(p) && read_file(p) == content) return;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  };
  write_if_changed(output_bin, blob);
  write_if_changed(output_cc, cc.str());
  std::cout << "tolvane-asset-gen: " << assets.size() << " assets, " << blob.size() << " compressed bytes\n";
  return 0;
}
