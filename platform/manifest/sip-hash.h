// SipHash-1-3: one compression round per message word and three finalisation rounds. The asset
// table's perfect hash uses it with a key chosen at build time; the generator and the lookup share
// this one definition, so both sides always agree on every bucket and slot.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane::platform::manifest {

[[nodiscard]] constexpr std::uint64_t sip_hash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t(static_cast<unsigned char>(data[i + b])) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t b = 0; b < n % 8; ++b)
    last |= std::uint64_t(static_cast<unsigned char>(data[whole + b])) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The three numbers a path contributes to the hash-and-displace scheme: `g` picks the bucket,
// `f1` and `f2` place the entry once the bucket's displacement pair is known.
struct PathHash {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

[[nodiscard]] constexpr PathHash path_hash(std::uint64_t key, std::string_view path) {
  const std::uint64_t a = sip_hash13(key, 0x746f6c76616e6521ULL, path);
  const std::uint64_t b = sip_hash13(key ^ 0x9e3779b97f4a7c15ULL, 0x6173736574732121ULL, path);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

[[nodiscard]] constexpr std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1,
                                               std::uint32_t d2) {
  return d2 + f1 * d1 + f2;  // wraps modulo 2^32 on purpose
}

}  // namespace tolvane::platform::manifest
