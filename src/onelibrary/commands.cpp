/*
 * Reads the arguments of each OneLibrary command, replies at once with the first one that fails,
 * and otherwise hands the work to run_job as a closure that owns its values. Path hashing is the
 * exception: it replies directly, with no job. The closures that need the pass phrase check it
 * before anything else, so a malformed setting ends them before the volume or database is touched.
 * kCommands ties the command names to the handlers.
 */
#include "onelibrary/commands.h"

#include "morva/config/onelibrary.h"
#include "onelibrary/anlz.h"
#include "onelibrary/copy.h"
#include "onelibrary/db.h"
#include "onelibrary/writer.h"

namespace morva::onelibrary {

namespace {

// The pass phrase setting, checked at every use so that a malformed value fails the command
// (with a message that does not repeat it) instead of keying a database wrongly.
shell::Result<PassPhrase> pass_phrase() { return PassPhrase::check(config::kOneLibraryPassPhrase); }

// The analysis files of a call, decoded while the arguments are read: one bad entry fails the
// call before anything is written.
shell::Result<std::vector<AnlzFileSpec>> anlz_arg(const Invocation& inv) {
  // Repeated keys are left to read_anlz_specs, which refuses a second rel_path or bytes in an
  // entry.
  auto value = shell::arg_value(inv, "anlz", true, shell::RepeatedKeys::leave_to_reader);
  if (!value) return shell::err(value.error());
  auto specs = read_anlz_specs(**value);
  if (!specs) return shell::err(shell::invalid_args("anlz", inv.command, specs.error()));
  return specs;
}

// Moves the invocation out of the handler, so the arguments have to be read before this call and
// inv must not be used after it.
template <class Work>
void job(Invocation& inv, App& app, const char* prefix, Work work) {
  run_job(app, std::make_shared<Invocation>(std::move(inv)), prefix, std::move(work));
}

void onelibrary_check(Invocation& inv, App& app) {
  auto root = shell::arg<std::string>(inv, "volumeRoot");
  if (!root) return inv.reply->error(root.error());
  // Captured by value: the closure must not refer to the handler's locals, which may be gone when
  // it runs.
  job(inv, app, "check task: ", [root = *root]() -> shell::Result<Json> {
    auto key = pass_phrase();
    if (!key) return shell::err(key.error());
    return check_export(root, *key);
  });
}

void onelibrary_copy(Invocation& inv, App& app) {
  auto root = shell::arg<std::string>(inv, "volumeRoot");
  if (!root) return inv.reply->error(root.error());
  auto from = shell::arg<std::string>(inv, "from");
  if (!from) return inv.reply->error(from.error());
  auto to = shell::arg<std::string>(inv, "to");
  if (!to) return inv.reply->error(to.error());
  job(inv, app, "copy task: ", [root = *root, from = *from, to = *to] { return copy_into_volume(root, from, to); });
}

// Reads volumeRoot, then dump, then anlz, so the first bad one decides the error. The dump and the
// decoded bytes are moved into the closure to spare a second copy.
void onelibrary_write(Invocation& inv, App& app) {
  auto root = shell::arg<std::string>(inv, "volumeRoot");
  if (!root) return inv.reply->error(root.error());
  auto dump = shell::arg<Json>(inv, "dump");
  if (!dump) return inv.reply->error(dump.error());
  auto anlz = anlz_arg(inv);
  if (!anlz) return inv.reply->error(anlz.error());
  job(inv, app, "export task: ",
      [root = *root, dump = std::move(*dump), anlz = std::move(*anlz)]() -> shell::Result<Json> {
        auto key = pass_phrase();
        if (!key) return shell::err(key.error());
        return write_export(root, dump, anlz, *key);
      });
}

// Writes analysis files only, so it takes no pass phrase and a malformed setting does not stop it.
void onelibrary_write_anlz(Invocation& inv, App& app) {
  auto root = shell::arg<std::string>(inv, "volumeRoot");
  if (!root) return inv.reply->error(root.error());
  auto anlz = anlz_arg(inv);
  if (!anlz) return inv.reply->error(anlz.error());
  job(inv, app, "export task: ", [root = *root, anlz = std::move(*anlz)] { return write_anlz_batch(root, anlz); });
}

void onelibrary_read(Invocation& inv, App& app) {
  auto path = shell::arg<std::string>(inv, "dbPath");
  if (!path) return inv.reply->error(path.error());
  job(inv, app, "read task: ", [path = *path]() -> shell::Result<Json> {
    auto key = pass_phrase();
    if (!key) return shell::err(key.error());
    return read_export(path, *key);
  });
}

void onelibrary_anlz_path(Invocation& inv, App&) {
  auto rel = shell::arg<std::string>(inv, "relPath");
  if (!rel) return inv.reply->error(rel.error());
  inv.reply->ok(anlz_path_json(anlz_path_hash(*rel)));
}

constexpr CommandEntry kCommands[] = {
    {"onelibrary_check", Runs::Task, onelibrary_check},
    {"onelibrary_copy", Runs::Task, onelibrary_copy},
    {"onelibrary_write", Runs::Task, onelibrary_write},
    {"onelibrary_write_anlz", Runs::Task, onelibrary_write_anlz},
    {"onelibrary_read", Runs::Task, onelibrary_read},
    {"onelibrary_anlz_path", Runs::Sync, onelibrary_anlz_path},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const CommandEntry> onelibrary_commands() { return kCommands; }

}  // namespace morva::onelibrary
