// The MIDI layer's three nouns: a Host lists Endpoints (sources to read, destinations to send
// to), opens an Input on a source, and sends to a destination.
//
// Endpoint ids are 32-bit numbers hashed from the backend, the direction, the client and port
// names and the occurrence of that name pair: the same device gets the same id after a replug, a
// restart of its program or of ours. Sources and destinations are numbered apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "midiio/error.h"

namespace midiio {

enum class Direction : std::uint8_t { Source, Destination };

struct Endpoint {
  std::uint32_t id = 0;
  std::string name;  // the display name; may be empty
};

// What changed in the MIDI setup. `Other` covers what lists the same endpoints afterwards
// (connections made, properties changed); callers usually ignore it.
enum class SetupChange : std::uint8_t { Changed, EndpointAdded, EndpointRemoved, Other };

// One MIDI packet: the bytes a source delivered at once (one backend event).
using PacketCallback = std::function<void(std::span<const std::uint8_t> packet)>;
using SetupCallback = std::function<void(SetupChange change)>;

// The longest message a send accepts (the 16-bit length of a packet).
inline constexpr std::size_t kMaxMessageBytes = 65535;

struct HostOptions {
  std::string client_name;  // the name the host registers with the MIDI system
  SetupCallback on_setup;   // called on the backend's thread; may be empty
};

// A connected source: its packets reach the callback, one at a time in arrival order, on the
// host's reader thread, until the Input is destroyed. When the source goes away the Input stays
// and delivers again once a source with the same id is back.
class Input {
 public:
  virtual ~Input() = default;  // waits until a running callback has returned
};

class Host {
 public:
  virtual ~Host() = default;

  // The endpoints present now, in the backend's order. Thread-safe: yes.
  virtual std::vector<Endpoint> endpoints(Direction direction) = 0;
  // Connects the source with this id. Thread-safe: yes. Errors: EndpointNotFound,
  // PortCreateFailed, ConnectFailed, HostUnavailable.
  virtual Result<std::unique_ptr<Input>> open_input(std::uint32_t source_id, PacketCallback on_packet) = 0;
  // Sends one message to the destination with this id, now. Sends from one thread leave in call
  // order. Thread-safe: yes. Errors: EndpointNotFound, MessageTooLong, SendFailed, HostUnavailable.
  virtual Status send(std::uint32_t destination_id, std::span<const std::uint8_t> bytes) = 0;

  // The backend's name ("ALSA", "JACK", "virtual"). Thread-safe: yes.
  virtual std::string_view label() const = 0;
};

// The endpoint id of a name pair (see above). Thread-safe: yes.
std::uint32_t endpoint_id(std::string_view backend, Direction direction, std::string_view client,
                          std::string_view port, unsigned occurrence);

// The system's MIDI: the ALSA sequencer and JACK MIDI side by side, each one client named
// `client_name`. Fails only when neither opens; the error's message names both refusals.
Result<std::unique_ptr<Host>> open_system_host(HostOptions options);

}  // namespace midiio
