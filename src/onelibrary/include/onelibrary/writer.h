// The export writer: builds the keyed database with the device schema, the marker and the dump's
// rows in a private work folder of the local disk, copies it onto the volume under a temporary
// name, reads the copy back, renames it into place (the one moment an earlier database of this
// program is replaced), then writes the analysis files and the companion file.
#pragma once

#include <string>
#include <vector>

#include "morva/shell/json.h"
#include "morva/shell/result.h"
#include "onelibrary/anlz.h"
#include "onelibrary/db.h"

namespace morva::onelibrary {

// The one writer of a volume at a time, held for the length of a write (keyed by the canonical
// root). Thread-safe: yes.
class VolumeClaim {
 public:
  // Error: "another export to <volume> is running".
  static shell::Result<VolumeClaim> take(const Volume& volume);
  VolumeClaim(VolumeClaim&& o) noexcept;
  VolumeClaim(const VolumeClaim&) = delete;
  ~VolumeClaim();

 private:
  explicit VolumeClaim(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Thread-safe: yes. Blocking: file and database work on one volume; exports to the same volume
// are refused while one runs ("another export to <volume> is running"). Returns {"anlzBytes",
// "anlzFiles", "dbPath", "inserted"}.
shell::Result<Json> write_export(const std::string& volume_root, const Json& dump, const std::vector<AnlzFileSpec>& anlz,
                                 const PassPhrase& key);

// Thread-safe: yes. The analysis files of one batch, checked and written as the writer does;
// returns {"anlzBytes", "anlzFiles"}.
shell::Result<Json> write_anlz_batch(const std::string& volume_root, const std::vector<AnlzFileSpec>& anlz);

}  // namespace morva::onelibrary
