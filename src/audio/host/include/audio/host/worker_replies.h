// The worker's typed replies as the page reads them: the one place that turns them into JSON.
// Records keep their declaration order; non-finite numbers and absent values are null.
#pragma once

#include "audio/host/worker_channel.h"
#include "morva/shell/json.h"

namespace morva::audio::host {

shell::Json reply_json(const WorkerValue& value);

}  // namespace morva::audio::host
