// The ALSA sequencer's side that needs no sequencer: MIDI bytes to and from sequencer events, the
// announcements that change the endpoint lists, and the ids of a port list.
#pragma once

#include <alsa/asoundlib.h>

#include <optional>
#include <string>
#include <vector>

#include "midiio/host.h"

namespace midiio::detail {

// Bytes ↔ events, one converter per direction (each keeps its running state between calls).
class AlsaCoder {
 public:
  AlsaCoder();
  ~AlsaCoder();
  AlsaCoder(const AlsaCoder&) = delete;
  AlsaCoder& operator=(const AlsaCoder&) = delete;
  // The events of one message (system-exclusive data points into `bytes`). Bytes that make no
  // event (a lone data byte) give none.
  std::vector<snd_seq_event_t> encode(std::span<const std::uint8_t> bytes);
  // The bytes of a received event; empty for events that carry no MIDI (announcements, echo).
  std::vector<std::uint8_t> decode(const snd_seq_event_t& ev);

 private:
  snd_midi_event_t* encoder_ = nullptr;
  snd_midi_event_t* decoder_ = nullptr;
};

// What an event from the System Announce port means for the endpoint lists; nothing for events
// that change no list and for our own client's ports.
std::optional<SetupChange> classify_announce(const snd_seq_event_t& ev, int own_client);

struct AlsaPort {
  int client = 0, port = 0;
  std::string client_name, port_name;
};
// Ids of ports listed in client-number order: the occurrence counts earlier ports with the same
// pair of names, so two identical devices keep their ids in plug order.
std::vector<std::uint32_t> alsa_ids(const std::vector<AlsaPort>& ports, Direction direction);

}  // namespace midiio::detail
