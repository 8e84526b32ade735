// Percent-decoding of URL paths and header values ("%C3%A9" → the bytes C3 A9). A "%" not
// followed by two hexadecimal digits stays as it is.
//
// Thread-safe: yes. Realtime-safe: no (allocates).
#pragma once

#include <string>
#include <string_view>

namespace morva::shell {

std::string percent_decode(std::string_view text);

}  // namespace morva::shell
