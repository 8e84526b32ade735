// Shared pieces of the audio host tests: virtual devices, an engine on the virtual host, and the
// debug lines the engine writes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pcmio/virtual.h>

#include "audio/debug_log.h"
#include "audio/host/engine.h"
#include "morva/shell/invocation.h"

namespace morva::test {

// A raw body in pieces cut at the given offsets (ascending), each piece its own allocation, as
// the parts of a body read one by one are.
inline shell::BytesPieces in_pieces(const shell::Bytes& body, const std::vector<std::size_t>& cuts = {}) {
  shell::BytesPieces out;
  std::size_t from = 0;
  auto cut = [&](std::size_t to) {
    auto piece = std::make_shared<shell::Bytes>(body.begin() + from, body.begin() + to);
    out.push_back(shell::BytesPiece{piece->data(), piece->size(), piece});
    from = to;
  };
  for (std::size_t at : cuts) cut(at);
  if (from < body.size()) cut(body.size());
  return out;
}

inline pcmio::VirtualDeviceSpec virtual_device(const std::string& name, std::uint32_t rate = 48000,
                                               std::uint16_t channels = 2,
                                               std::optional<pcmio::BufferSizeRange> range = pcmio::BufferSizeRange{14, 4096}) {
  pcmio::VirtualDeviceSpec d;
  d.name = name;
  d.output_configs = {{channels, 8000, 192000, range, pcmio::SampleFormat::F32}};
  d.input_configs = {{channels, 8000, 192000, range, pcmio::SampleFormat::F32}};
  d.default_output = pcmio::DefaultConfig{channels, rate, range, pcmio::SampleFormat::F32};
  d.default_input = pcmio::DefaultConfig{channels, rate, range, pcmio::SampleFormat::F32};
  d.output_latency_frames = 128;
  return d;
}

inline audio::OutputSpec route(std::string id, std::string device, std::uint16_t left = 0, std::uint16_t right = 1) {
  return audio::OutputSpec{std::move(id), std::move(device), {left, right}};
}

// Collects the "[morva:dbg] " lines while alive.
class DebugLines {
 public:
  DebugLines() {
    audio::set_debug_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~DebugLines() {
    audio::flush_debug_lines();
    audio::set_debug_sink({});
  }
  std::vector<std::string> take() {
    audio::flush_debug_lines();
    std::lock_guard lock(m_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> with(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : take())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

inline bool eventually(const std::function<bool()>& pred, double seconds = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace morva::test
