/*
 * Translates between raw MIDI bytes and sequencer events, and turns announcements and port lists
 * into setup changes and endpoint ids. Outgoing bytes are cut into events by the encoder and
 * received events become bytes through the decoder; the two are separate because a converter
 * carries state from one byte to the next. The free functions keep no state and depend on their
 * arguments alone.
 */
#include "alsa_coding.h"

namespace midiio::detail {

AlsaCoder::AlsaCoder() {
  snd_midi_event_new(kMaxMessageBytes, &encoder_);
  snd_midi_event_new(kMaxMessageBytes, &decoder_);
  // Every message starts with its own status byte, as the page reads them.
  snd_midi_event_no_status(decoder_, 1);
}

AlsaCoder::~AlsaCoder() {
  snd_midi_event_free(encoder_);
  snd_midi_event_free(decoder_);
}

std::vector<snd_seq_event_t> AlsaCoder::encode(std::span<const std::uint8_t> bytes) {
  std::vector<snd_seq_event_t> out;
  // Drops a message left half-read by an earlier call, so its bytes cannot join this one.
  snd_midi_event_reset_encode(encoder_);
  const std::uint8_t* p = bytes.data();
  long left = static_cast<long>(bytes.size());
  while (left > 0) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    const long used = snd_midi_event_encode(encoder_, p, left, &ev);
    if (used <= 0) break;
    // One pass consumes one event's bytes: 90 3C 40 80 3C 40 leaves 6, then 3, then 0, and gives
    // two events.
    p += used;
    left -= used;
    if (ev.type != SND_SEQ_EVENT_NONE) out.push_back(ev);
  }
  return out;
}

std::vector<std::uint8_t> AlsaCoder::decode(const snd_seq_event_t& ev) {
  // System-exclusive data has no fixed length and lives outside the event, so it bypasses the
  // small buffer below.
  if (ev.type == SND_SEQ_EVENT_SYSEX) {
    const auto* data = static_cast<const std::uint8_t*>(ev.data.ext.ptr);
    return {data, data + ev.data.ext.len};
  }
  std::uint8_t buf[16];
  snd_midi_event_reset_decode(decoder_);
  const long n = snd_midi_event_decode(decoder_, buf, sizeof buf, &ev);
  if (n <= 0) return {};
  return {buf, buf + n};
}

std::optional<SetupChange> classify_announce(const snd_seq_event_t& ev, int own_client) {
  switch (ev.type) {
    case SND_SEQ_EVENT_PORT_START:
      // The data names the port concerned; the event's source is the announcer itself.
      if (ev.data.addr.client == own_client) return std::nullopt;
      return SetupChange::EndpointAdded;
    case SND_SEQ_EVENT_PORT_EXIT:
      if (ev.data.addr.client == own_client) return std::nullopt;
      return SetupChange::EndpointRemoved;
    case SND_SEQ_EVENT_PORT_CHANGE:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
      if (ev.data.addr.client == own_client) return std::nullopt;
      return SetupChange::Changed;
    // A client without ports lists nothing; its ports announce themselves.
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
      return std::nullopt;
    case SND_SEQ_EVENT_PORT_SUBSCRIBED:
    case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
      return SetupChange::Other;
    default:
      return std::nullopt;
  }
}

std::vector<std::uint32_t> alsa_ids(const std::vector<AlsaPort>& ports, Direction direction) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Two ports with equal names get occurrences 0 and 1, which keeps their ids apart.
    unsigned occurrence = 0;
    for (std::size_t j = 0; j < i; ++j)
      if (ports[j].client_name == ports[i].client_name && ports[j].port_name == ports[i].port_name) ++occurrence;
    ids.push_back(endpoint_id("ALSA", direction, ports[i].client_name, ports[i].port_name, occurrence));
  }
  return ids;
}

}  // namespace midiio::detail
