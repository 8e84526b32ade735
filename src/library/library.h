// The library service: the four basic tags of an audio file and the SHA-256 fingerprint of its
// bytes, each read by a stateless function and served by a command that runs it on the blocking pool.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "dispatch.h"

namespace morva::library {

// Tags of the newest tag source of a file; absent fields are null in the reply.
struct AudioTags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
};

// {"title", "artist", "album", "genre"} in that order, absent fields as null.
Json tags_json(const AudioTags& tags);

// Thread-safe: yes (no shared state). Blocking: reads the file's headers; decodes no audio.
// Errors: "open <path>: <reason>", "probe <path>: <reason>".
shell::Result<AudioTags> read_tags(const std::string& path);

// Thread-safe: yes. Blocking: streams the whole file through one 1 MiB buffer.
// Errors: "open <path>: <reason>", "read <path>: <reason>".
shell::Result<std::string> fingerprint_file(const std::string& path);

// `library_tags` and `library_fingerprint`.
std::span<const CommandEntry> library_commands();

}  // namespace morva::library
