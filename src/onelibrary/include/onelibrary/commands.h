// The device-library commands: `onelibrary_check`, `onelibrary_copy`, `onelibrary_write`,
// `onelibrary_write_anlz`, `onelibrary_read` (each a job on the blocking pool) and
// `onelibrary_anlz_path` (computed in place).
#pragma once

#include <span>

#include "dispatch.h"

namespace morva::onelibrary {

std::span<const CommandEntry> onelibrary_commands();

}  // namespace morva::onelibrary
