// C exports of the track analysis for the WebAssembly module.
//
// Protocol (web/src/engine/dsp-module.ts speaks it):
//   downmix_begin(C, N) -> mix handle (0 when memory is exhausted); downmix_chunk(mix) -> a buffer of
//   kChunkFrames floats, or 0 when the track does not fit (then nothing needs copying); for each
//   chunk of frames and c = 0 ... C-1 in order: write channel c's samples into the buffer and call
//   downmix_add(mix, c, offset, count). So the module holds the mono signal plus one chunk, never a
//   copy of every channel. analyze(mix, rate) consumes the mix and returns an analysis handle, or
//   0 with the text at analysis_error(). Every analysis_<field>(handle)
//   returns a number or a fresh block the caller frees with sonalith_free: a NUL-terminated text,
//   or a float array as a u32 count followed by the floats (0 when the block cannot be allocated).
//   analysis_release(handle) frees the analysis.
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <string>
#include <variant>

#include "sonalith/analysis.h"

namespace {

using sonalith::Analysis;
using sonalith::Downmix;

constexpr std::uint32_t kChunkFrames = 65536;

// A constant text: reporting a failure allocates nothing.
const char* last_error = "";

// A down-mix in progress and the buffer the loader copies each chunk into.
struct WasmMix {
  Downmix mix;
  float* chunk;
  WasmMix(std::uint32_t channels, std::uint32_t frames)
      : mix(channels, frames),
        chunk(mix.ok() ? static_cast<float*>(std::malloc(4 * kChunkFrames)) : nullptr) {}
  ~WasmMix() { std::free(chunk); }
};

char* text_block(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

std::uint32_t* array_block(const std::vector<float>& v) {
  auto* out = static_cast<std::uint32_t*>(std::malloc(4 + 4 * v.size()));
  if (out == nullptr) return nullptr;
  out[0] = static_cast<std::uint32_t>(v.size());
  if (!v.empty()) std::memcpy(out + 1, v.data(), 4 * v.size());
  return out;
}

// Objects the loader holds a handle to live in malloc'ed blocks: operator new aborts when memory is
// exhausted (this libc++ has no exceptions, and its nothrow form still aborts), malloc returns 0.
template <typename T, typename... Args>
T* create(Args&&... args) {
  void* block = std::malloc(sizeof(T));
  if (block == nullptr) {
    last_error = sonalith::kAnalyzeMemoryError;
    return nullptr;
  }
  return ::new (block) T(std::forward<Args>(args)...);
}

template <typename T>
void destroy(T* object) {
  object->~T();
  std::free(object);
}

}  // namespace

extern "C" {

// 0 when not even the small mix record fits (the memory is exhausted): see analysis_error().
WasmMix* downmix_begin(std::uint32_t channels, std::uint32_t frames) {
  return create<WasmMix>(channels, frames);
}

float* downmix_chunk(WasmMix* m) { return m->chunk; }
std::uint32_t downmix_chunk_frames() { return kChunkFrames; }

void downmix_add(WasmMix* m, std::uint32_t channel, std::uint32_t offset, std::uint32_t count) {
  if (m->chunk == nullptr || count > kChunkFrames) return;
  m->mix.add(channel, offset, {m->chunk, count});
}

Analysis* analyze(WasmMix* m, std::uint32_t sample_rate) {
  // A mix that holds the track but got no chunk buffer never received the channels.
  const bool no_chunk = m->chunk == nullptr && m->mix.ok();
  sonalith::AnalysisResult result =
      no_chunk ? sonalith::AnalysisResult(sonalith::kAnalyzeMemoryError)
               : sonalith::analyze_downmixed(m->mix, sample_rate);
  destroy(m);
  if (auto* error = std::get_if<const char*>(&result)) {
    last_error = *error;
    return nullptr;
  }
  return create<Analysis>(std::get<Analysis>(std::move(result)));
}

const char* analysis_error() { return last_error; }
void analysis_release(Analysis* a) { destroy(a); }

float analysis_bpm(const Analysis* a) { return a->bpm(); }
float analysis_bpmConfidence(const Analysis* a) { return a->bpmConfidence(); }
char* analysis_key(const Analysis* a) { return text_block(a->key()); }
char* analysis_camelot(const Analysis* a) { return text_block(a->camelot()); }
float analysis_keyConfidence(const Analysis* a) { return a->keyConfidence(); }
float analysis_duration(const Analysis* a) { return a->duration(); }
std::uint32_t* analysis_peaks(const Analysis* a) { return array_block(a->peaks()); }
float analysis_bandInterval(const Analysis* a) { return a->bandInterval(); }
std::uint32_t* analysis_bands(const Analysis* a) { return array_block(a->bands()); }
std::uint32_t* analysis_bandLevels(const Analysis* a) { return array_block(a->bandLevels()); }
std::uint32_t* analysis_beatGrid(const Analysis* a) { return array_block(a->beatGrid()); }
std::uint32_t* analysis_downbeats(const Analysis* a) { return array_block(a->downbeats()); }
std::uint32_t* analysis_structureSections(const Analysis* a) {
  return array_block(a->structureSections());
}
// The kind names joined by line breaks.
char* analysis_structureKinds(const Analysis* a) {
  std::string joined;
  for (const std::string& k : a->structureKinds()) {
    if (!joined.empty()) joined += '\n';
    joined += k;
  }
  return text_block(joined);
}
std::uint32_t* analysis_structurePhraseStarts(const Analysis* a) {
  return array_block(a->structurePhraseStarts());
}
std::uint32_t analysis_structurePhraseBars(const Analysis* a) { return a->structurePhraseBars(); }

}
