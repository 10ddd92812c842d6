// Single JSON members that records of other parts carry to the front end, written here so that
// their forms stay the same wherever they appear: the transport of a port conflict ("tcp" or
// "udp") and the byte count of an update download's progress chunk.
#pragma once

#include <cstdint>

#include "libs/json/writer.h"

namespace tolvane::config {

enum class Transport : std::uint8_t {
  Tcp,  // "tcp"
  Udp,  // "udp"
};

// `"transport":"tcp"` / `"transport":"udp"`.
inline void write_transport(json::Writer& w, Transport t) {
  w.key("transport").string(t == Transport::Tcp ? "tcp" : "udp");
}

// `"chunkLength":N`, an unsigned 64-bit decimal.
inline void write_chunk_length(json::Writer& w, std::uint64_t length) { w.key("chunkLength").number(length); }

}  // namespace tolvane::config
