/*
 * Keeps a MIDI host entirely in memory: endpoints are added and removed by call, feed() plays the
 * part of a device by handing packets to the open inputs, and send() records what it is given. The
 * endpoint lists, inputs, refusals and sent messages are shared under mutex_, while delivery_ is
 * held for the whole of a feed. Where both are held, delivery_ is taken first. Inputs refer back
 * to the host, so it must outlive them.
 */
#include "midiio/virtual.h"

#include <algorithm>

namespace midiio {

class VirtualHost::VirtualInput final : public Input {
 public:
  VirtualInput(VirtualHost& host, std::uint64_t key) : host_(host), key_(key) {}
  ~VirtualInput() override {
    // Declared outside both locks, so the callback and whatever it captured are destroyed after
    // they are released.
    std::shared_ptr<PacketCallback> gone;
    {
      std::lock_guard lock(host_.mutex_);
      auto it = host_.inputs_.find(key_);
      gone = std::move(it->second.callback);
      host_.inputs_.erase(it);
    }
    // The entry is erased first, so a later feed cannot find it; a feed that already copied the
    // callback holds delivery_ until its calls return.
    std::lock_guard wait(host_.delivery_);  // a delivery in progress ends first
  }

 private:
  VirtualHost& host_;
  std::uint64_t key_;
};

VirtualHost::VirtualHost(SetupCallback on_setup) : on_setup_(std::move(on_setup)) {}
VirtualHost::~VirtualHost() = default;

std::uint32_t VirtualHost::add(Direction direction, const std::string& client, const std::string& port) {
  std::uint32_t id;
  {
    std::lock_guard lock(mutex_);
    auto& list = direction == Direction::Source ? sources_ : destinations_;
    unsigned occurrence = 0;
    // Equal names are told apart by a count: the first "Synth"/"Out" gets occurrence 0, a second
    // one 1.
    for (const auto& n : list)
      if (n.client == client && n.port == port) ++occurrence;
    id = endpoint_id("virtual", direction, client, port, occurrence);
    list.push_back({id, client, port});
  }
  // Called with mutex_ released, so the set-up callback may list or open endpoints on this host.
  announce(SetupChange::EndpointAdded);
  return id;
}

void VirtualHost::remove(Direction direction, std::uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    auto& list = direction == Direction::Source ? sources_ : destinations_;
    std::erase_if(list, [id](const Named& n) { return n.id == id; });
  }
  announce(SetupChange::EndpointRemoved);
}

void VirtualHost::announce(SetupChange change) {
  if (on_setup_) on_setup_(change);
}

// Takes no lock itself; callers hold mutex_.
bool VirtualHost::present(Direction direction, std::uint32_t id) const {
  const auto& list = direction == Direction::Source ? sources_ : destinations_;
  return std::any_of(list.begin(), list.end(), [id](const Named& n) { return n.id == id; });
}

// True only if at least one open input was called; an unknown source and a source nobody listens
// to both give false.
bool VirtualHost::feed(std::uint32_t source_id, std::vector<std::uint8_t> packet) {
  std::lock_guard delivering(delivery_);
  std::vector<std::shared_ptr<PacketCallback>> targets;
  {
    std::lock_guard lock(mutex_);
    if (!present(Direction::Source, source_id)) return false;
    for (const auto& [key, l] : inputs_)
      if (l.source == source_id) targets.push_back(l.callback);
  }
  // Runs without mutex_, so a callback may call send() on this host; the shared pointers keep the
  // callbacks alive meanwhile.
  for (const auto& cb : targets) (*cb)(packet);
  return !targets.empty();
}

// Holds one refusal per operation: a second call before the first is used replaces it.
void VirtualHost::refuse_next(Operation operation, Error error) {
  std::lock_guard lock(mutex_);
  refusals_[operation] = std::move(error);
}

// Removes the refusal it returns, so it fails one call only. Callers hold mutex_.
std::optional<Error> VirtualHost::take_refusal(Operation op) {
  auto it = refusals_.find(op);
  if (it == refusals_.end()) return std::nullopt;
  Error e = std::move(it->second);
  refusals_.erase(it);
  return e;
}

std::vector<VirtualHost::Sent> VirtualHost::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t VirtualHost::open_inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_.size();
}

std::vector<Endpoint> VirtualHost::endpoints(Direction direction) {
  std::lock_guard lock(mutex_);
  std::vector<Endpoint> out;
  for (const auto& n : direction == Direction::Source ? sources_ : destinations_)
    out.push_back({n.id, n.client + ":" + n.port});
  return out;
}

Result<std::unique_ptr<Input>> VirtualHost::open_input(std::uint32_t source_id, PacketCallback on_packet) {
  std::lock_guard lock(mutex_);
  // Comes before the source check, so a call with an unknown source uses up the refusal too.
  if (auto e = take_refusal(Operation::OpenInput)) return *e;
  if (!present(Direction::Source, source_id)) return Error{ErrorKind::EndpointNotFound, 0, "no such source"};
  const std::uint64_t key = next_input_++;
  inputs_[key] = {source_id, std::make_shared<PacketCallback>(std::move(on_packet))};
  return std::unique_ptr<Input>(new VirtualInput(*this, key));
}

Status VirtualHost::send(std::uint32_t destination_id, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (auto e = take_refusal(Operation::Send)) return *e;
  if (!present(Direction::Destination, destination_id))
    return Error{ErrorKind::EndpointNotFound, 0, "no such destination"};
  if (bytes.size() > kMaxMessageBytes) return Error{ErrorKind::MessageTooLong, 0, {}};
  // Copies the bytes, since the span belongs to the caller; refused sends never get here.
  sent_.push_back({destination_id, {bytes.begin(), bytes.end()}});
  return {};
}

}  // namespace midiio
