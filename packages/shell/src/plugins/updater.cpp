// The update plugin: reads the manifest from the configured endpoint, offers a newer release,
// downloads its package and verifies the signature with the configured key before anything is
// written, then installs it over the executable.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "morva/shell/app.h"
#include "morva/shell/args.h"
#include "morva/shell/updater.h"

namespace morva::shell {
namespace fs = std::filesystem;
using namespace updater;

namespace {

// A manifest is a few hundred bytes; anything near this is no manifest.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// Carries one offered release between commands: check fills in the strings and stores it in the
// app's resources, download sets `verified`, and install clears it again. `verified` is read and
// changed under `mutex` while commands run. The destructor removes a package that was downloaded
// but not installed, so no temporary file stays beside the executable.
struct FoundUpdate {
  Json metadata;
  std::string version;
  std::string url;
  std::string signature;
  std::mutex mutex;
  std::optional<std::string> verified;  // the package's temporary file once downloaded and verified
  ~FoundUpdate() {
    if (verified) ::unlink(verified->c_str());
  }
};

// Takes the code as a value, so a caller can save errno and format it later. Code 2 gives "No such
// file or directory (os error 2)".
std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// The last name of the URL's path: what the release's signed comment must name as its file.
std::string url_file_name(const std::string& url) {
  // Query and fragment go first, since either may hold a slash: "a/b/app.bin?x=1/2" is cut to
  // "a/b/app.bin" and gives "app.bin". With neither present, npos keeps the whole string.
  std::string path = url.substr(0, url.find_first_of("?#"));
  // Without any slash, npos + 1 wraps to 0 and the whole path is returned; a path ending in a
  // slash gives an empty name.
  return path.substr(path.rfind('/') + 1);
}

// A configured install path wins; otherwise the link /proc/self/exe names the binary of this
// process. Both download and install call this, the first to place its temporary file and the
// second to replace the target.
Result<std::string> install_target(App& app) {
  std::string target = app.context().config.updater.install_path;
  if (!target.empty()) return target;
  std::error_code ec;
  target = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return err("cannot find the running executable: " + ec.message());
  return target;
}

// A missing key, a value of another type and a non-object all give an empty string, so callers
// test only for empty. The contains test must come before o[key], because indexing a const Json
// with an absent key is undefined.
std::string text_field(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

// Answers null when there is nothing newer, or the release's metadata with the resource id that
// the other commands take as "rid". Arguments are checked before the first request goes out.
Result<Json> check(Invocation& inv, App& app) {
  auto timeout = optional_arg<std::uint64_t>(inv, "timeout");
  if (!timeout) return err(timeout.error());
  auto headers = optional_arg<std::map<std::string, std::string>>(inv, "headers");
  if (!headers) return err(headers.error());
  const auto& cfg = app.context().config;
  if (cfg.updater.endpoints.empty()) return err("the updater has no endpoints configured");
  HttpOptions http;
  // The cap is one day, 86,400,000 ms, applied while the value is still unsigned 64-bit so that
  // the cast to long cannot overflow. An absent timeout becomes 0.
  http.timeout_ms = static_cast<long>(std::min<std::uint64_t>(timeout->value_or(0), 24ull * 3600 * 1000));
  http.headers = headers->value_or(std::map<std::string, std::string>{});
  for (const auto& [name, value] : http.headers)
    if (auto problem = header_problem(name, value)) return err(invalid_args("headers", inv.command, *problem));
  http.stall_ms = cfg.updater.stall_ms;
  http.max_bytes = kMaxManifestBytes;
  http.extra_ca_file = cfg.updater.extra_ca_file;
  http.user_agent = cfg.product_name + "/" + cfg.version;
  std::string last_error = "could not fetch a valid release JSON from the remote";
  // Endpoints are tried in order. A failed request, an unexpected status or unusable JSON moves on
  // to the next, while the first usable object decides the result, even if that is an error. If
  // the first answers 503 and the second 200 with an object, the second counts; if both fail, the
  // caller sees the second's error.
  for (const auto& endpoint : cfg.updater.endpoints) {
    auto response = https_get(endpoint, http);
    if (!response) {
      last_error = response.error();
      continue;
    }
    // 204 means no update, so the remaining endpoints are not asked.
    if (response->status == 204) return Json(nullptr);
    if (response->status != 200) {
      last_error = "update endpoint answered status " + std::to_string(response->status);
      continue;
    }
    auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    if (!parsed || !parsed->value.is_object() || parsed->repeats) {
      last_error = "the release JSON is not an object";
      continue;
    }
    const Json& manifest = parsed->value;
    std::string version = text_field(manifest, "version");
    if (version.empty()) return err("the release JSON has no version");
    if (!is_newer(version, cfg.version)) return Json(nullptr);
    // Without "platforms" the url and signature are read from the manifest's top level. With it
    // they come from this platform's entry alone, while version, date and notes still come from
    // the top level.
    Json target = manifest;
    if (manifest.contains("platforms")) {
      const Json& platforms = manifest["platforms"];
      if (!platforms.is_object() || !platforms.contains(platform_key()))
        return err(std::string("the platform `") + platform_key() + "` was not found in the response `platforms` object");
      target = platforms[platform_key()];
    }
    auto found = std::make_shared<FoundUpdate>();
    found->version = version;
    found->url = text_field(target, "url");
    found->signature = text_field(target, "signature");
    if (found->url.empty() || found->signature.empty()) return err("the release JSON has no url or signature");
    std::string date = text_field(manifest, "pub_date");
    std::string notes = text_field(manifest, "notes");
    Json meta = Json::object();
    meta["rid"] = 0;
    meta["currentVersion"] = cfg.version;
    meta["version"] = version;
    meta["date"] = date.empty() ? Json(nullptr) : Json(date);
    meta["body"] = notes.empty() ? Json(nullptr) : Json(notes);
    meta["rawJson"] = manifest;
    found->metadata = meta;
    // The id exists only once the object has been added, so the copy kept in `metadata` holds rid
    // 0 and the returned one holds the real id.
    meta["rid"] = app.resources().add(found);
    return meta;
  }
  return err(last_error);
}

// Returns a shared pointer, so the update stays alive for the whole command even if its resource
// entry is dropped meanwhile.
Result<std::shared_ptr<FoundUpdate>> found_update(const Invocation& inv, App& app) {
  auto rid = arg<std::uint32_t>(inv, "rid");
  if (!rid) return err(rid.error());
  auto found = app.resources().get<FoundUpdate>(*rid);
  if (!found) return err("resource id " + std::to_string(*rid) + " is invalid");
  return found;
}

// Streams the package to a temporary file, verifies the signature over the stored bytes, and only
// then publishes the path in `update.verified` for install. On any earlier return Temp removes the
// file and an earlier verified package stays in place.
Result<void> download(Invocation& inv, App& app, FoundUpdate& update) {
  std::optional<std::uint64_t> channel;
  auto on_event = optional_arg<Json>(inv, "onEvent");
  if (!on_event) return err(on_event.error());
  const std::string& channel_key = app.context().config.bridge.channel_key;
  if (*on_event && (*on_event)->is_object() && (*on_event)->contains(channel_key)) {
    auto id = JsonReader<std::uint64_t>::read((**on_event)[channel_key]);
    if (!id) return err(invalid_args("onEvent", inv.command, id.error()));
    channel = *id;
  }
  // Without a channel in "onEvent" the progress events are dropped and the download runs the same
  // way.
  auto send = [&](Json message) {
    if (channel) app.send_channel(inv.window_label, *channel, message);
  };
  const auto& cfg = app.context().config;
  auto key = parse_public_key(cfg.updater.pubkey);
  if (!key) return err(key.error());
  auto target = install_target(app);
  if (!target) return err(target.error());
  // The package streams to a file beside the target, so the install is one rename.
  std::string tmp = *target + ".download-XXXXXX";
  // mkostemp replaces the X characters in `tmp` itself, so from here on `tmp` is the real file
  // name. O_CLOEXEC keeps the descriptor from programs this process executes.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return err("download: create " + tmp + ": " + os_error(errno));
  struct Temp {
    int fd;
    std::string path;
    bool keep = false;
    ~Temp() {
      ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } temp{fd, tmp};
  HttpOptions http;
  http.extra_ca_file = cfg.updater.extra_ca_file;
  http.user_agent = cfg.product_name + "/" + cfg.version;
  http.stall_ms = cfg.updater.stall_ms;
  http.max_bytes = cfg.updater.max_package_bytes;
  http.headers["Accept"] = "application/octet-stream";
  std::uint64_t size = 0;
  int write_error = 0;
  http.on_body = [&](const std::uint8_t* data, std::size_t n) {
    // write may store less than asked: if 3000 of 4096 bytes are taken, the loop goes on with the
    // remaining 1096. `size` counts stored bytes and later serves as the length to map and verify.
    while (n > 0) {
      ssize_t w = ::write(temp.fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        write_error = errno;
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      size += static_cast<std::uint64_t>(w);
    }
    return true;
  };
  http.on_start = [&](std::optional<std::uint64_t> length) {
    Json data = Json::object();
    data["contentLength"] = length ? Json(*length) : Json(nullptr);
    send(Json{{"event", "Started"}, {"data", data}});
  };
  http.on_chunk = [&](std::size_t n) { send(Json{{"event", "Progress"}, {"data", Json{{"chunkLength", n}}}}); };
  auto response = https_get(update.url, http);
  // Tested before the response, so that a full disk is reported with its own system error and not
  // as a failed request.
  if (write_error != 0) return err("download: write " + tmp + ": " + os_error(write_error));
  if (!response) return err(response.error());
  if (response->status != 200) return err("download request failed with status: " + std::to_string(response->status));
  void* map = nullptr;
  // mmap refuses a length of zero, so an empty body goes to verify as a null pointer with size 0.
  if (size > 0) {
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, temp.fd, 0);
    if (map == MAP_FAILED) return err("download: map " + tmp + ": " + os_error(errno));
  }
  auto comment = verify(*key, static_cast<const std::uint8_t*>(map), size, update.signature);
  if (map != nullptr) ::munmap(map, size);
  if (!comment) return err(comment.error());
  // The signed comment is held against the version the manifest announced and the file name in the
  // URL, so a good signature over the package is not enough by itself.
  if (auto named = check_release_comment(*comment, update.version, url_file_name(update.url)); !named)
    return err(named.error());
  // mkostemp creates the file with mode 0600, which could not be executed once installed. The
  // fsync puts the contents on disk before a later rename can make them the executable.
  if (::fchmod(temp.fd, 0755) != 0 || ::fsync(temp.fd) != 0) return err("download: " + tmp + ": " + os_error(errno));
  send(Json{{"event", "Finished"}});
  std::lock_guard lock(update.mutex);
  // A repeated download replaces the earlier package, whose file would otherwise be left with
  // nothing pointing to it.
  if (update.verified) ::unlink(update.verified->c_str());
  update.verified = tmp;
  temp.keep = true;
  return {};
}

// Renames the verified package over the target.
Result<void> install(App& app, FoundUpdate& update) {
  // Held across the rename, so a concurrent download for the same update cannot unlink or swap the
  // file in between.
  std::lock_guard lock(update.mutex);
  if (!update.verified) return err("the update has not been downloaded");
  auto target = install_target(app);
  if (!target) return err(target.error());
  if (::rename(update.verified->c_str(), target->c_str()) != 0) return err("install: rename to " + *target + ": " + os_error(errno));
  // After the rename the temporary name is gone; clearing it makes a second install fail with the
  // message above until another download succeeds.
  update.verified.reset();
  return {};
}

// Wraps a function returning a Result as a command that runs as Blocking and gives one reply, ok
// or error. The body is moved into the closure because the command outlives this call.
PluginCommand blocking(std::string name, std::function<Result<Json>(Invocation&, App&)> body) {
  PluginCommand c;
  c.name = std::move(name);
  c.runs = PluginCommand::Runs::Blocking;
  c.run = [body = std::move(body)](Invocation& inv, App& app, const auto&) {
    auto r = body(inv, app);
    if (r) inv.reply->ok(*r);
    else inv.reply->error(r.error());
  };
  return c;
}

}  // namespace

Plugin updater_plugin() {
  Plugin p{"updater", {}};
  p.commands.push_back(blocking("check", check));
  p.commands.push_back(blocking("download", [](Invocation& inv, App& app) -> Result<Json> {
    auto u = found_update(inv, app);
    if (!u) return err(u.error());
    if (auto r = download(inv, app, **u); !r) return err(r.error());
    return Json(nullptr);
  }));
  p.commands.push_back(blocking("install", [](Invocation& inv, App& app) -> Result<Json> {
    auto u = found_update(inv, app);
    if (!u) return err(u.error());
    if (auto r = install(app, **u); !r) return err(r.error());
    return Json(nullptr);
  }));
  // A failed download returns before install, leaving the target untouched. Each step takes the
  // update's mutex for itself; holding it across both would deadlock, as std::mutex is not
  // recursive.
  p.commands.push_back(blocking("download_and_install", [](Invocation& inv, App& app) -> Result<Json> {
    auto u = found_update(inv, app);
    if (!u) return err(u.error());
    if (auto r = download(inv, app, **u); !r) return err(r.error());
    if (auto r = install(app, **u); !r) return err(r.error());
    return Json(nullptr);
  }));
  return p;
}

}  // namespace morva::shell
