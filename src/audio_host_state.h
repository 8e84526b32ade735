// The managed audio host state: a lock around the slot of the audio worker's request sender.
// Start-up registers it empty; the first audio request that needs the worker fills the slot.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace morva {

struct AudioHostState {
  std::mutex mutex;
  // The audio worker's request sender once the worker runs (filled by the audio host).
  std::optional<std::function<void()>> worker;
};

}  // namespace morva
