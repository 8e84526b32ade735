// The program's command table, fixed at build time, and the handler the shell calls with every
// command of the page. Defined by the application (morva_app).
#pragma once

#include <span>

#include "dispatch.h"

namespace morva {

std::span<const CommandEntry> command_table();

// Finds the exact name (byte for byte) in the table and starts the command; false when the name
// is unknown.
bool invoke_handler(Invocation& inv, App& app);

}  // namespace morva
