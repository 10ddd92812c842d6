// The mixed port this run of the program serves on when the configured one was taken, 0 for none.
//
// It is process state, not configuration: "config.yaml" and "zelto.yaml" keep the user's port,
// while every runtime generation writes this one into the configuration handed to the core. Read
// anywhere without a lock; written only by holders of the configuration-update lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvane::config::port {

inline std::atomic<std::uint16_t> MIXED_PORT_OVERRIDE{0};

}  // namespace tolvane::config::port
