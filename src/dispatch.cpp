/*
 * Finds a command by name in a table and runs its body on the calling thread or as a task of the
 * app. Helpers turn a result into the invocation's ok or error reply, at once or when a job
 * completes.
 */
#include "dispatch.h"

#include <vector>

#include "mic.h"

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
  for (std::span<const CommandEntry> part : {std::span<const CommandEntry>(kShellCommands)})
    table.insert(table.end(), part.begin(), part.end());
  return table;
}

}  // namespace

std::span<const CommandEntry> command_table() {
  // Built on the first call and not changed afterwards, so the returned span stays valid.
  static const std::vector<CommandEntry> table = all_commands();
  return table;
}

// False means only that no entry has the name, and inv is then untouched; a refused spawn still
// returns true, since the error reply has gone out.
bool dispatch(Invocation& inv, App& app, std::span<const CommandEntry> table) {
  const CommandEntry* entry = nullptr;
  for (const auto& e : table) {
    if (e.name == inv.command) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return false;
  if (entry->runs == Runs::Sync) {
    entry->body(inv, app);
    return true;
  }
  // The task can outlive the caller's inv, so its content moves into shared ownership.
  auto shared = std::make_shared<Invocation>(std::move(inv));
  auto body = entry->body;
  App* a = &app;
  if (!app.tasks().spawn([shared, body, a] { body(*shared, *a); }))
    shared->reply->error("the task runtime has shut down");
  return true;
}

bool invoke_handler(Invocation& inv, App& app) { return dispatch(inv, app, command_table()); }

void reply(Invocation& inv, const shell::Result<Json>& outcome) {
  if (outcome) inv.reply->ok(*outcome);
  else inv.reply->error(outcome.error());
}

// The prefix goes only before an abort's text, not before an error that work itself returns.
void run_job(App& app, std::shared_ptr<Invocation> inv, std::string prefix, std::function<shell::Result<Json>()> work) {
  app.tasks().spawn_job<shell::Result<Json>>(
      std::move(work), [inv, prefix = std::move(prefix)](std::optional<shell::Result<Json>> out,
                                                        std::optional<shell::JobAbort> abort) {
        if (abort) inv->reply->error(prefix + abort->description);
        else reply(*inv, *out);
      });
}

}  // namespace morva
