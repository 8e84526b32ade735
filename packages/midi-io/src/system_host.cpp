// The one place that chooses the backends: the ALSA sequencer and JACK MIDI side by side. Their
// ids never meet (the backend is part of every id), so an id names the backend that lists it.
#include "backends.h"

namespace midiio {
namespace {

// Joins several backends into one host: endpoint lists are concatenated in backend order, while
// opening and sending go to the single backend that owner() finds for the id.
class SystemHost final : public Host {
 public:
  explicit SystemHost(std::vector<std::unique_ptr<Host>> backends) : backends_(std::move(backends)) {}

  std::vector<Endpoint> endpoints(Direction direction) override {
    std::vector<Endpoint> out;
    for (auto& b : backends_) {
      auto part = b->endpoints(direction);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

  Result<std::unique_ptr<Input>> open_input(std::uint32_t source_id, PacketCallback on_packet) override {
    Host* b = owner(Direction::Source, source_id);
    if (!b) return Error{ErrorKind::EndpointNotFound, 0, {}};
    return b->open_input(source_id, std::move(on_packet));
  }

  Status send(std::uint32_t destination_id, std::span<const std::uint8_t> bytes) override {
    // The size check comes before the lookup, so an oversized message to an unknown id reports
    // MessageTooLong and no backend is asked.
    if (bytes.size() > kMaxMessageBytes) return Error{ErrorKind::MessageTooLong, 0, {}};
    Host* b = owner(Direction::Destination, destination_id);
    if (!b) return Error{ErrorKind::EndpointNotFound, 0, {}};
    return b->send(destination_id, bytes);
  }

  std::string_view label() const override { return "system"; }

 private:
  // A lone backend is returned without a look at the id, so an unknown id gets that backend's own
  // answer. With two, each call lists their endpoints afresh and the first match wins; null means
  // no backend lists the id.
  Host* owner(Direction direction, std::uint32_t id) {
    if (backends_.size() == 1) return backends_.front().get();
    for (auto& b : backends_)
      for (const auto& e : b->endpoints(direction))
        if (e.id == id) return b.get();
    return nullptr;
  }

  std::vector<std::unique_ptr<Host>> backends_;
};

// Status -2 with the message "no server" gives "no server (-2)"; with an empty message it gives
// "-2".
std::string describe(const Error& e) {
  return e.message.empty() ? std::to_string(e.status) : e.message + " (" + std::to_string(e.status) + ")";
}

}  // namespace

Result<std::unique_ptr<Host>> open_system_host(HostOptions options) {
  std::vector<std::unique_ptr<Host>> backends;
  std::string refused;
  // One refusal does not stop the loop; its text is used only if the other backend refuses too.
  for (auto open : {detail::open_alsa_host, detail::open_jack_host}) {
    auto host = open(options);
    if (host.ok()) backends.push_back(std::move(host).value());
    else refused += (refused.empty() ? "" : "; ") + describe(host.error());
  }
  if (backends.empty()) return Error{ErrorKind::HostUnavailable, -1, refused};
  return std::unique_ptr<Host>(new SystemHost(std::move(backends)));
}

}  // namespace midiio
