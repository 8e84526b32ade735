// One process-wide thread that polls the system backends' streams for deaths that their libraries
// only flag (a JACK server shutdown, an ALSA stream that stopped by itself) and reports them off
// the real-time threads. It runs while something is registered.
#pragma once

#include <cstdint>
#include <functional>

namespace pcmio::detail {

using WatchId = std::uint64_t;

// Registers a check that runs about every 20 ms on the watcher thread. Thread-safe: yes.
WatchId watch(std::function<void()> check);
// Removes it; once this returns the check is not running and never runs again. Never call it from
// a check. Thread-safe: yes.
void unwatch(WatchId id);

}  // namespace pcmio::detail
