// The system backends, each behind the Host interface; open_system_host chooses among them.
#pragma once

#include "midiio/host.h"

namespace midiio::detail {

Result<std::unique_ptr<Host>> open_jack_host(const HostOptions& options);
Result<std::unique_ptr<Host>> open_alsa_host(const HostOptions& options);

}  // namespace midiio::detail
