// The PCM upload's request headers: which values count as present, the number grammars and their
// exact reasons; the path arrives percent-encoded (shell::percent_decode).
//
// Thread-safe: yes (pure). Realtime-safe: no.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/host/worker_channel.h"
#include "morva/shell/invocation.h"

namespace morva::audio::host {

// Bytes 32 to 126 and tab only; any other byte makes the header count as absent.
bool visible_ascii(std::string_view value);
// The header's value when present and visible ASCII.
std::optional<std::string> visible_header(const shell::Invocation& inv, std::string_view name);

// A decimal float (sign, digits, fraction, exponent, inf/infinity/nan); the reason on failure:
// "cannot parse float from empty string" or "invalid float literal".
shell::Result<double> parse_float_text(std::string_view text);
// An unsigned 64-bit decimal with an optional leading "+"; the reason on failure:
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
shell::Result<std::uint64_t> parse_unsigned_text(std::string_view text);

// "missing x-morva-seq header", or "seq: <reason>".
shell::Result<std::uint64_t> read_seq_header(const shell::Invocation& inv);

// The checks of the command in their order, and the request they describe (the body moved in).
shell::Result<UploadPcmCommand> read_upload(shell::Invocation& inv, std::uint64_t& seq);

}  // namespace morva::audio::host
