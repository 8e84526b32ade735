// Copying one audio file onto a volume: never over a different file (a free name is chosen
// instead), and not at all when a file with the same contents already sits at a candidate name,
// so that repeated exports copy nothing again.
#pragma once

#include <string>

#include "morva/shell/json.h"
#include "morva/shell/result.h"

namespace morva::onelibrary {

// Candidate i of a file name: the name itself for 0, else "<stem> (i).<ext>", or "<stem> (i)"
// when the name has no extension or an empty one (a leading dot starts no extension).
std::string candidate_name(const std::string& name, int i);

// Thread-safe: yes (no shared state). Blocking: reads the source and writes one file. Returns
// {"bytes", "copied", "finalTo"}. Errors: "source …: …", "volume root …: …",
// "internal: destination left the volume root", "destination not a file: …", "mkdir …: …",
// "copy … → …: …".
shell::Result<shell::Json> copy_into_volume(const std::string& volume_root, const std::string& from, const std::string& to);

}  // namespace morva::onelibrary
