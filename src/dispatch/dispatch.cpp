/*
 * Looks a command up by exact name, runs its body in place or on the task runtime, and turns
 * outcomes and abnormal job ends into replies.
 */
#include "dispatch.h"

namespace morva {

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
  // The caller's `inv` may be gone before the task runs, so the task shares ownership of the moved
  // invocation. The copy held here answers if the spawn is refused.
  auto shared = std::make_shared<Invocation>(std::move(inv));
  auto body = entry->body;
  App* a = &app;
  if (!app.tasks().spawn([shared, body, a] { body(*shared, *a); }))
    shared->reply->error("the task runtime has shut down");
  return true;
}

void reply(Invocation& inv, const shell::Result<Json>& outcome) {
  if (outcome) inv.reply->ok(*outcome);
  else inv.reply->error(outcome.error());
}

void run_job(App& app, std::shared_ptr<Invocation> inv, std::string prefix, std::function<shell::Result<Json>()> work) {
  app.tasks().spawn_job<shell::Result<Json>>(
      std::move(work), [inv, prefix = std::move(prefix)](std::optional<shell::Result<Json>> out,
                                                        std::optional<shell::JobAbort> abort) {
        if (abort) inv->reply->error(prefix + abort->description);
        else reply(*inv, *out);
      });
}

}  // namespace morva
