// Analysis files as the page sends them: their strict Base64, the record that names one, the
// check of their paths and the job that writes a batch of them; and the folder names under
// which a track's analysis files lie.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morva/shell/json.h"
#include "morva/shell/result.h"
#include "onelibrary/volume.h"

namespace morva::onelibrary {

struct AnlzFileSpec {
  std::string rel_path;
  std::vector<unsigned char> bytes;
};

// Standard Base64 with canonical padding: length a multiple of 4, exactly the padding the data
// needs, no blanks or line breaks, the unused low bits of the last symbol zero. "" decodes to
// no bytes.
shell::Result<std::vector<unsigned char>> decode_anlz_bytes(std::string_view text);

// The `anlz` argument: an array of {rel_path, bytes} (or [rel_path, bytes]); other members are
// ignored. Errors: the reason ("missing field `bytes`", "duplicate field `rel_path`", the
// decoder's text, …), which the command wraps as its argument error.
shell::Result<std::vector<AnlzFileSpec>> read_anlz_specs(const shell::Json& value);

// Every path must name a file below the volume root: relative, no "..", no NUL, and not the
// device database, its temporary name or the companion file (names compared without case, as
// FAT volumes do). Error: "analysis path <path>: <why>".
shell::Result<void> check_anlz_paths(const std::vector<AnlzFileSpec>& files);

struct AnlzWritten {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Writes the files in list order below the volume, making their folders. Errors: "mkdir …: …",
// "write …: …"; the files before the failing one stay written.
shell::Result<AnlzWritten> write_anlz_files(const Volume& volume, const std::vector<AnlzFileSpec>& files);

struct AnlzPath {
  std::uint32_t hash = 0;    // 0..200,002
  std::uint32_t folder = 0;  // 0..127
};

// The folder number and hash of a track path, over its code points (each taken modulo 65,536).
AnlzPath anlz_path_hash(std::string_view rel_path);

// {"hash": eight upper-case hex digits, "p": "P" and three upper-case hex digits}
shell::Json anlz_path_json(const AnlzPath& path);

}  // namespace morva::onelibrary
