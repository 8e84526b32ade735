/*
 * Implements the audio commands callable through the shell, most of which read their arguments,
 * build a worker command and send it with the caller's sequence number. Argument helpers return a
 * Result, and TRY turns a failed one into the error reply and leaves the handler, so a request is
 * sent only after its arguments were read. Handlers that use send_and_reply answer when the worker
 * does, while audio_prime and audio_upload_pcm answer once their request is posted. Device listing
 * bypasses the worker and runs as a job. The table at the end ties command names to handlers.
 */
#include "audio/host/commands.h"

#include <cmath>
#include <limits>

#include "audio/graph_spec.h"
#include "audio/host/devices.h"
#include "audio/host/engine.h"
#include "audio/host/upload.h"
#include "audio/host/worker.h"
#include "audio/host/worker_replies.h"
#include "audio/host/host_state.h"
#include "morva/shell/args.h"

namespace morva::audio::host {

namespace {

using shell::Json;
template <class T>
using Res = shell::Result<T>;

using shell::invalid_type;

// When `required` is false, a success can still hold a null pointer for "no value", so those
// callers test it first. Callers passing true dereference at once and rely on arg_value failing
// when the value is missing.
Res<const Json*> raw(const shell::Invocation& inv, std::string_view key, bool required) {
  return shell::arg_value(inv, key, required);
}

// The result is 64 bits wide whatever the target type, and `max` is what makes a later narrowing
// cast exact. With the u32 limit, 4294967295 passes and 4294967296 is refused; -5 is reported as
// an invalid value and 2.5 as an invalid type.
Res<std::uint64_t> unsigned_of(const shell::Invocation& inv, std::string_view key, const Json& v, std::uint64_t max,
                               const char* type) {
  auto fail = [&](std::string reason) { return shell::err(shell::invalid_args(key, inv.command, reason)); };
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + type);
    return u;
  }
  if (v.is_number_integer()) return fail("invalid value: " + shell::describe_json(v) + ", expected " + type);
  return fail(invalid_type(v, type));
}

Res<std::uint64_t> seq_arg(const shell::Invocation& inv) {
  auto v = raw(inv, "seq", true);
  if (!v) return shell::err(v.error());
  // The limit is the whole 64-bit range, so only negative, fractional or non-numeric values fail
  // here.
  return unsigned_of(inv, "seq", **v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Res<std::string> text_arg(const shell::Invocation& inv, std::string_view key) {
  auto v = raw(inv, key, true);
  if (!v) return shell::err(v.error());
  if (!(*v)->is_string()) return shell::err(shell::invalid_args(key, inv.command, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

Res<double> number_of(const shell::Invocation& inv, std::string_view key, const Json& v) {
  if (!v.is_number()) return shell::err(shell::invalid_args(key, inv.command, invalid_type(v, "f64")));
  return v.get<double>();
}

Res<double> number_arg(const shell::Invocation& inv, std::string_view key) {
  auto v = raw(inv, key, true);
  if (!v) return shell::err(v.error());
  return number_of(inv, key, **v);
}

Res<std::optional<double>> optional_number_arg(const shell::Invocation& inv, std::string_view key) {
  auto v = raw(inv, key, false);
  if (!v) return shell::err(v.error());
  // No value is a success with an empty optional, but a value of the wrong type is still an error
  // and is not treated as absent.
  if (!*v) return std::optional<double>{};
  auto n = number_of(inv, key, **v);
  if (!n) return shell::err(n.error());
  return std::optional<double>(*n);
}

Res<bool> bool_arg(const shell::Invocation& inv, std::string_view key) {
  auto v = raw(inv, key, true);
  if (!v) return shell::err(v.error());
  if (!(*v)->is_boolean()) return shell::err(shell::invalid_args(key, inv.command, invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

Res<std::vector<double>> numbers_arg(const shell::Invocation& inv, std::string_view key) {
  auto v = raw(inv, key, true);
  if (!v) return shell::err(v.error());
  const Json& j = **v;
  if (!j.is_array()) return shell::err(shell::invalid_args(key, inv.command, invalid_type(j, "a sequence")));
  // An empty array is accepted and gives an empty vector. A single item that is not a number fails
  // the whole argument, so no partial list gets out.
  std::vector<double> out;
  for (const auto& x : j) {
    if (!x.is_number()) return shell::err(shell::invalid_args(key, inv.command, invalid_type(x, "f64")));
    out.push_back(x.get<double>());
  }
  return out;
}

// No value and "now" give the same result. The string has to match exactly, so "Now" is an error,
// and a number goes to When::at unchanged.
Res<When> when_arg(const shell::Invocation& inv) {
  auto v = raw(inv, "when", false);
  if (!v) return shell::err(v.error());
  if (!*v) return When::immediately();
  const Json& j = **v;
  if (j.is_string()) {
    if (j.get<std::string>() == "now") return When::immediately();
    return shell::err(shell::invalid_args("when", inv.command, "unknown When string " + j.dump()));
  }
  if (j.is_number()) return When::at(j.get<double>());
  return shell::err(
      shell::invalid_args("when", inv.command, invalid_type(j, "a number of seconds or the string \"now\"")));
}

// A record argument read by the graph reader (its own messages), optional when `required` is false.
// The reader sees the value as the bridge parsed it, repeated keys included, and decides about
// each repeat itself in reading order.
template <class T, class Read>
Res<std::optional<T>> record_arg(const shell::Invocation& inv, std::string_view key, bool required, Read read) {
  auto v = shell::arg_value(inv, key, required, shell::RepeatedKeys::leave_to_reader);
  if (!v) return shell::err(v.error());
  // Keeps "not given" apart from what `read` returns. With an optional as T there are two layers:
  // the outer is empty when there was no value, the inner when the reader itself returned an empty
  // optional.
  if (!*v) return std::optional<T>{};
  auto r = read(**v);
  if (!r) return shell::err(shell::invalid_args(key, inv.command, r.error()));
  return std::optional<T>(std::move(r.value()));
}

// Declares `var` in the caller's scope as the Result itself, so the value is reached with *var. It
// needs a variable named `inv` and a function returning void. Being two statements, it cannot be
// the unbraced body of an `if`.
#define TRY(var, expr)                                  \
  auto var = (expr);                                    \
  if (!var) {                                           \
    inv.reply->error(var.error());                      \
    return;                                             \
  }

// Dereferences without a test, so the AudioHostState must be registered with the app before a
// command runs.
AudioHostState& host_state(shell::App& app) { return *app.state<AudioHostState>(); }

// Sends an ordered request and replies with the worker's answer.
void send_and_reply(shell::Invocation& inv, shell::App& app, std::uint64_t seq, WorkerCommand command) {
  // The callback holds its own copy of the reply handle, because the answer can come after the
  // handler has returned and `inv` is gone.
  auto reply = inv.reply;
  send_worker_request(host_state(app), app, seq, std::move(command), [reply](WorkerReply r) {
    if (!r) return reply->error(r.error());
    reply->ok(reply_json(r.value()));
  });
}

// Puts the operation and its time into one TimedCommand, so the handlers below differ only in the
// arguments they read and the operation they build.
void send_timed(shell::Invocation& inv, shell::App& app, std::uint64_t seq, RenderOp op, When when) {
  send_and_reply(inv, app, seq, TimedCommand{when, std::move(op)});
}

// --- the commands ---

void audio_start(shell::Invocation& inv, shell::App& app) {
  // Handlers that take `seq` as an argument read it first. Reading order is also error order: with
  // several bad arguments, the caller hears only about the first.
  TRY(seq, seq_arg(inv));
  send_and_reply(inv, app, *seq, StartCommand{});
}

void audio_apply(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(spec, (record_arg<WireGraphSpec>(inv, "spec", true, [](const Json& v) { return read_graph_spec(v); })));
  // The first dereference opens the Result, the second the optional, which is filled because the
  // argument is required. The spec is moved, sparing a copy of the whole graph.
  send_and_reply(inv, app, *seq, ApplyCommand{std::move(**spec)});
}

void audio_set_playing(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(id, text_arg(inv, "sourceId"));
  TRY(playing, bool_arg(inv, "playing"));
  TRY(when, when_arg(inv));
  send_timed(inv, app, *seq, SetPlaying{*id, *playing}, *when);
}

void audio_seek(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(id, text_arg(inv, "sourceId"));
  TRY(offset, number_arg(inv, "offset"));
  TRY(when, when_arg(inv));
  send_timed(inv, app, *seq, Seek{*id, *offset}, *when);
}

void audio_seek_relative(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(id, text_arg(inv, "sourceId"));
  TRY(rel, number_arg(inv, "rel"));
  TRY(when, when_arg(inv));
  send_timed(inv, app, *seq, SeekRel{*id, *rel}, *when);
}

void audio_seek_at_beat(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(id, text_arg(inv, "sourceId"));
  TRY(offset, number_arg(inv, "offset"));
  TRY(beat, number_arg(inv, "beat"));
  TRY(cell, number_arg(inv, "cell"));
  TRY(loop_end, optional_number_arg(inv, "loopEnd"));
  TRY(when, when_arg(inv));
  // *loop_end opens only the Result, so the operation still gets an optional that is empty when
  // `loopEnd` was not given.
  send_timed(inv, app, *seq, SeekAtBeat{*id, *offset, *beat, *cell, *loop_end}, *when);
}

void audio_align_phase(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(target, text_arg(inv, "targetId"));
  TRY(ref, text_arg(inv, "refId"));
  TRY(delta, number_arg(inv, "deltaCells"));
  TRY(tc, number_arg(inv, "targetCell"));
  TRY(tcs, number_arg(inv, "targetCellStart"));
  TRY(rc, number_arg(inv, "refCell"));
  TRY(rcs, number_arg(inv, "refCellStart"));
  TRY(when, when_arg(inv));
  // Five doubles follow the two ids, so a swapped pair would compile and be sent with the wrong
  // meaning. Keep this order in step with the members of AlignPhase.
  send_timed(inv, app, *seq, AlignPhase{*target, *ref, *delta, *tc, *tcs, *rc, *rcs}, *when);
}

void audio_align_grid(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(target, text_arg(inv, "targetId"));
  TRY(ref, text_arg(inv, "refId"));
  TRY(tg, numbers_arg(inv, "targetGrid"));
  TRY(rg, numbers_arg(inv, "refGrid"));
  TRY(when, when_arg(inv));
  // The two grids go on as read; their lengths are not compared here. Both have the same type, so
  // target before reference is a matter of order alone.
  send_timed(inv, app, *seq, AlignGrid{*target, *ref, std::move(*tg), std::move(*rg)}, *when);
}

void audio_set_loop(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(id, text_arg(inv, "sourceId"));
  TRY(region, (record_arg<std::optional<LoopRegion>>(inv, "region", false,
                                                      [](const Json& v) { return read_loop_region_or_null(v); })));
  TRY(when, when_arg(inv));
  // Folds the two optional layers into one: a missing argument and a null region both become
  // nullopt, so SetLoop cannot tell them apart.
  std::optional<LoopRegion> r = region->has_value() ? **region : std::nullopt;
  send_timed(inv, app, *seq, SetLoop{*id, r}, *when);
}

void audio_set_param(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(node, text_arg(inv, "nodeId"));
  TRY(param, text_arg(inv, "param"));
  TRY(value, number_arg(inv, "value"));
  TRY(when, when_arg(inv));
  // Node and parameter names are forwarded as plain text; this handler does not check that either
  // exists.
  send_timed(inv, app, *seq, SetParam{*node, *param, *value}, *when);
}

void audio_set_grid(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(node, text_arg(inv, "nodeId"));
  TRY(grid, (record_arg<std::optional<GridRef>>(inv, "grid", false,
                                                 [](const Json& v) { return read_grid_ref_or_null(v); })));
  TRY(when, when_arg(inv));
  // Folded as in audio_set_loop: a missing grid and a null one both arrive as nullopt.
  std::optional<GridRef> g = grid->has_value() ? **grid : std::nullopt;
  send_timed(inv, app, *seq, SetGrid{*node, g}, *when);
}

void audio_resume(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  send_and_reply(inv, app, *seq, ResumeCommand{});
}

void audio_close(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  send_and_reply(inv, app, *seq, CloseCommand{});
}

void audio_set_buffer_size(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  TRY(v, raw(inv, "frames", false));
  std::optional<std::uint32_t> frames;
  if (*v) {
    // The return inside TRY leaves the whole handler, not just this block, so a bad frame count
    // sends nothing.
    TRY(n, unsigned_of(inv, "frames", **v, std::numeric_limits<std::uint32_t>::max(), "u32"));
    // No bits are lost, since unsigned_of has refused anything above the u32 maximum. Without the
    // argument `frames` stays empty, which is distinct from an explicit 0.
    frames = static_cast<std::uint32_t>(*n);
  }
  send_and_reply(inv, app, *seq, SetBufferSizeCommand{frames});
}

void audio_latency(shell::Invocation& inv, shell::App& app) {
  TRY(seq, seq_arg(inv));
  send_and_reply(inv, app, *seq, LatencyCommand{});
}

void audio_prime(shell::Invocation& inv, shell::App& app) {
  TRY(path, text_arg(inv, "path"));
  // This command takes no `seq` and passes 0. The null reply below confirms only that the request
  // was posted and carries no result of the work.
  auto posted = post_worker_request(host_state(app), app, 0, PrimeCommand{*path}, true);
  if (!posted) return inv.reply->error(posted.error());
  inv.reply->ok(Json(nullptr));
}

// Returns a shared owner, so a job can keep the environment alive independently of the host state.
std::shared_ptr<const HostEnvironment> environment_of(shell::App& app) { return host_state(app).environment; }

void list_devices(shell::Invocation& inv, shell::App& app, pcmio::Direction dir) {
  // The job and its completion callback capture copies only, neither `inv` nor `app`, because both
  // can run after this function has returned.
  auto reply = inv.reply;
  auto env = environment_of(app);
  app.tasks().spawn_job<Json>(
      [env, dir] {
        // Without an environment the listing uses the system's audio host; with one, the host it
        // names.
        const pcmio::Host host = env ? env->host : system_audio_host();
        auto list = dir == pcmio::Direction::Output ? list_output_devices(host) : list_input_devices(host);
        return device_list_json(list, dir);
      },
      [reply](std::optional<Json> out, std::optional<shell::JobAbort> abort) {
        // An abort is tested first because `out` is dereferenced without a check afterwards: the
        // code counts on a result being there whenever there is no abort.
        if (abort) return reply->error("device enumeration: " + abort->description);
        reply->ok(*out);
      });
}

void audio_list_outputs(shell::Invocation& inv, shell::App& app) { list_devices(inv, app, pcmio::Direction::Output); }
void audio_list_inputs(shell::Invocation& inv, shell::App& app) { list_devices(inv, app, pcmio::Direction::Input); }

void audio_upload_pcm(shell::Invocation& inv, shell::App& app) {
  AudioHostState& state = host_state(app);
  // read_upload fills this through a reference, so the upload must be read before `seq` is used
  // for posting.
  std::uint64_t seq = 0;
  auto up = read_upload(inv, seq);
  if (!up) return inv.reply->error(up.error());
  // The upload is moved into the request, so `up` must not be used after this line.
  auto posted = post_worker_request(state, app, seq, std::move(*up), false);
  if (!posted) return inv.reply->error(posted.error());
  inv.reply->ok(Json(nullptr));
}

// audio_upload_pcm is the one entry marked Runs::Sync; the others are Runs::Task. A handler is
// reachable through this table only, so a new command needs a row here.
constexpr CommandEntry kAudioCommands[] = {
    {"audio_start", Runs::Task, audio_start},
    {"audio_apply", Runs::Task, audio_apply},
    {"audio_set_playing", Runs::Task, audio_set_playing},
    {"audio_seek", Runs::Task, audio_seek},
    {"audio_seek_relative", Runs::Task, audio_seek_relative},
    {"audio_seek_at_beat", Runs::Task, audio_seek_at_beat},
    {"audio_align_phase", Runs::Task, audio_align_phase},
    {"audio_align_grid", Runs::Task, audio_align_grid},
    {"audio_set_loop", Runs::Task, audio_set_loop},
    {"audio_set_param", Runs::Task, audio_set_param},
    {"audio_set_grid", Runs::Task, audio_set_grid},
    {"audio_resume", Runs::Task, audio_resume},
    {"audio_close", Runs::Task, audio_close},
    {"audio_set_buffer_size", Runs::Task, audio_set_buffer_size},
    {"audio_latency", Runs::Task, audio_latency},
    {"audio_prime", Runs::Task, audio_prime},
    {"audio_list_outputs", Runs::Task, audio_list_outputs},
    {"audio_list_inputs", Runs::Task, audio_list_inputs},
    {"audio_upload_pcm", Runs::Sync, audio_upload_pcm},
};

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run of the
// program.
std::span<const CommandEntry> audio_commands() { return kAudioCommands; }

}  // namespace morva::audio::host
