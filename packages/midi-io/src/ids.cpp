#include "midiio/host.h"

namespace midiio {

// FNV-1a over the fields, each followed by a zero byte so that ("ab", "c") and ("a", "bc") differ.
std::uint32_t endpoint_id(std::string_view backend, Direction direction, std::string_view client,
                          std::string_view port, unsigned occurrence) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
    h ^= 0;
    h *= 16777619u;
  };
  mix(backend);
  mix(direction == Direction::Source ? "source" : "destination");
  mix(client);
  mix(port);
  mix(std::to_string(occurrence));
  return h;
}

}  // namespace midiio
