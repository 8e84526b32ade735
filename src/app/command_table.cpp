// The program's command table: the commands the dispatcher runs itself and every host's table.
#include <vector>

#include "audio/host/commands.h"
#include "command_table.h"
#include "library.h"
#include "mic.h"
#include "midi/host/commands.h"
#include "onelibrary/commands.h"

namespace morva {

namespace {

// The commands the dispatcher runs itself.
constexpr CommandEntry kShellCommands[] = {
    {"audio_mic_permission_status", Runs::Sync, audio_mic_permission_status},
    {"audio_mic_permission_request", Runs::Sync, audio_mic_permission_request},
    {"audio_open_mic_settings", Runs::Sync, audio_open_mic_settings},
};

// Every table of the program, one line per host (audio, library, device library, MIDI).
std::vector<CommandEntry> all_commands() {
  std::vector<CommandEntry> table;
  for (std::span<const CommandEntry> part : {std::span<const CommandEntry>(kShellCommands), audio::host::audio_commands(),
                                                  library::library_commands(), onelibrary::onelibrary_commands(),
                                                  midi::midi_commands()})
    table.insert(table.end(), part.begin(), part.end());
  return table;
}

}  // namespace

std::span<const CommandEntry> command_table() {
  static const std::vector<CommandEntry> table = all_commands();
  return table;
}

bool invoke_handler(Invocation& inv, App& app) { return dispatch(inv, app, command_table()); }

}  // namespace morva
