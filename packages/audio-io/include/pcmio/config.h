// What a device can do and what a stream is opened with.
#pragma once

#include <cstdint>
#include <optional>

namespace pcmio {

enum class Direction : std::uint8_t { Output, Input };

enum class SampleFormat : std::uint8_t { F32, I16, I32 };

struct BufferSizeRange {
  std::uint32_t min_frames = 0;
  std::uint32_t max_frames = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// One stream format a device offers in one direction.
struct SupportedConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;  // Hz
  std::uint32_t max_rate = 0;  // Hz
  std::optional<BufferSizeRange> buffer_size;  // none: the backend does not report it
  SampleFormat format = SampleFormat::F32;
  bool operator==(const SupportedConfig&) const = default;
};

// The device's current stream format in one direction.
struct DefaultConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const DefaultConfig&) const = default;
};

// What a stream is built with. Samples are always interleaved 32-bit floats.
struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::optional<std::uint32_t> buffer_frames;  // none: the device's default block size
  bool operator==(const StreamConfig&) const = default;
};

}  // namespace pcmio
