// A JACK MIDI program of its own, played by RtMidi: one output port ("peer:out") that the host
// reads and one input port ("peer-in:in") that records what the host sends.
#pragma once

#include <rtmidi/RtMidi.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morva::test {

class RtMidiPeer {
 public:
  RtMidiPeer() {
    out_ = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "peer");
    out_->openVirtualPort("out");
    in_ = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, "peer-in", 4096);
    in_->ignoreTypes(false, false, false);
    in_->setCallback(&RtMidiPeer::received, this);
    in_->openVirtualPort("in");
  }
  // RtMidi's JACK output frees its ring before it closes its client, so a process callback that
  // passed its port check just before would read freed memory (seen under load). Closing the
  // ports first makes later callbacks return at once; the pause lets one already running end.
  ~RtMidiPeer() {
    in_->closePort();
    out_->closePort();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    in_.reset();
    out_.reset();
  }

  void play(const std::vector<unsigned char>& bytes) { out_->sendMessage(&bytes); }

  // Waits until `n` messages arrived (or `timeout` passed); answers what arrived.
  std::vector<std::vector<unsigned char>> wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  static void received(double, std::vector<unsigned char>* message, void* self_) {
    auto* self = static_cast<RtMidiPeer*>(self_);
    {
      std::lock_guard lock(self->mutex_);
      self->got_.push_back(*message);
    }
    self->cv_.notify_all();
  }

  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<RtMidiIn> in_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<unsigned char>> got_;
};

}  // namespace morva::test
