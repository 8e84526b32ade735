/*
 * Turns the worker's typed results into the JSON sent back as a reply, with one visitor branch for
 * each kind of result. Optional fields and the start clock pass through helpers that write null
 * where there is no usable number.
 */
#include "audio/host/worker_replies.h"

#include <cmath>

#include "audio/host/overloaded.h"

namespace morva::audio::host {

namespace {

using shell::Json;

Json finite_or_null(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

template <class T>
Json optional_json(const std::optional<T>& v) {
  // Null stands for an absent value and for a non-finite one alike, so the reader cannot tell them
  // apart.
  if (!v) return Json(nullptr);
  // Integers skip finite_or_null because its double parameter would turn them into floating-point
  // numbers.
  if constexpr (std::is_floating_point_v<T>) return finite_or_null(*v);
  else return Json(*v);
}

}  // namespace

Json reply_json(const WorkerValue& value) {
  // std::visit needs a branch for every alternative, so a new result type without one does not
  // compile.
  return std::visit(Overloaded{
                        [](const Done&) { return Json(nullptr); },
                        [](const StartInfo& s) {
                          Json j = Json::object();
                          j["clock"] = finite_or_null(s.clock);
                          j["sampleRate"] = s.sample_rate;
                          return j;
                        },
                        [](const ApplyResult& a) {
                          Json j = Json::object();
                          j["failedBuffers"] = a.failed_buffers;
                          j["warmBuffers"] = a.warm_buffers;
                          return j;
                        },
                        [](const LatencyInfo& l) {
                          Json j = Json::object();
                          // An empty optional still writes its key, so the object has the same six
                          // keys each time.
                          j["bufferFrames"] = optional_json(l.buffer_frames);
                          j["bufferMs"] = optional_json(l.buffer_ms);
                          j["sampleRate"] = optional_json(l.sample_rate);
                          j["rangeMin"] = optional_json(l.range_min);
                          j["rangeMax"] = optional_json(l.range_max);
                          j["deviceLatencyMs"] = optional_json(l.device_latency_ms);
                          return j;
                        },
                    },
                    value);
}

}  // namespace morva::audio::host
