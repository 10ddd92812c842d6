// Bytes from the kernel's random source, for tokens, keys, nonces and temporary names. Here at the
// base so that every layer reads the source the same way: getrandom, repeated through signals and
// short reads until the buffer is full, and a failure reported rather than a buffer half filled.
#pragma once

#include <cstddef>
#include <concepts>
#include <span>
#include <type_traits>

#include "libs/base/error.h"

namespace tolvane {

// Fills `out` whole, or fails with the system's text (the buffer's content is then unspecified).
[[nodiscard]] Status fill_random(std::span<std::byte> out);

// The same for any buffer of plain bytes: an array of unsigned char, a std::array of uint8_t, a
// std::span over either.
template <class Buffer>
  requires(!std::same_as<std::remove_cvref_t<Buffer>, std::span<std::byte>>) && requires(Buffer&& b) { std::span(b); }
[[nodiscard]] Status fill_random(Buffer&& out) {
  const std::span<std::byte> bytes = std::as_writable_bytes(std::span(out));  // of any extent
  return fill_random(bytes);
}

}  // namespace tolvane
