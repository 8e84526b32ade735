// The managed audio host state: a lock around the slot of the audio worker's request sender.
// Start-up registers it empty; the first audio request that needs the worker fills the slot, and
// it is never emptied or replaced. `environment` chooses the device host and clock of the engine
// the worker creates (none: the system's); only tests set it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "audio/host/worker_channel.h"

namespace morva {

namespace audio::host {
struct HostEnvironment;
}

struct AudioHostState {
  std::mutex mutex;
  std::optional<audio::host::WorkerSender> worker;
  std::shared_ptr<const audio::host::HostEnvironment> environment;
};

}  // namespace morva
