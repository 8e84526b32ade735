// A scripted MIDI host for tests: endpoints added and removed by hand, packets fed as if a device
// played them (delivered on the feeding thread), sends recorded, refusals injected.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "midiio/host.h"

namespace midiio {

class VirtualHost final : public Host {
 public:
  struct Sent {
    std::uint32_t destination;
    std::vector<std::uint8_t> bytes;
  };
  enum class Operation : std::uint8_t { OpenInput, Send };

  explicit VirtualHost(SetupCallback on_setup = {});
  ~VirtualHost() override;

  // Adds an endpoint of a device (`client`) with a port name; answers its id. The same names
  // give the same id again after a removal. Announces EndpointAdded. Thread-safe: yes.
  std::uint32_t add(Direction direction, const std::string& client, const std::string& port);
  // Removes it (announces EndpointRemoved); inputs on it stay open and receive nothing.
  void remove(Direction direction, std::uint32_t id);
  // Calls the setup callback as the backend would. Thread-safe: yes.
  void announce(SetupChange change);
  // Delivers a packet from a source to its open inputs, on the calling thread; false when no
  // input is open on it (or the source is gone). Thread-safe: yes.
  bool feed(std::uint32_t source_id, std::vector<std::uint8_t> packet);
  // The next call of that operation fails with this error.
  void refuse_next(Operation operation, Error error);

  std::vector<Sent> sent() const;
  std::size_t open_inputs() const;

  std::vector<Endpoint> endpoints(Direction direction) override;
  Result<std::unique_ptr<Input>> open_input(std::uint32_t source_id, PacketCallback on_packet) override;
  Status send(std::uint32_t destination_id, std::span<const std::uint8_t> bytes) override;
  std::string_view label() const override { return "virtual"; }

 private:
  class VirtualInput;
  struct Named {
    std::uint32_t id;
    std::string client, port;
  };
  std::optional<Error> take_refusal(Operation op);
  bool present(Direction direction, std::uint32_t id) const;

  SetupCallback on_setup_;
  mutable std::mutex mutex_;  // guards everything below; never held while a callback runs
  std::vector<Named> sources_, destinations_;
  std::map<Operation, Error> refusals_;
  std::vector<Sent> sent_;
  struct Listener {
    std::uint32_t source;
    std::shared_ptr<PacketCallback> callback;
  };
  std::map<std::uint64_t, Listener> inputs_;
  std::uint64_t next_input_ = 1;
  std::mutex delivery_;  // held while a packet is delivered, so closing an input waits for it
};

}  // namespace midiio
