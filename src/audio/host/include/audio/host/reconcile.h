// Stream reconciliation: makes the open streams match the output and input routes — one output
// stream per routed bus (the renderer bus runs the graph, the others play their bus rings), one
// capture stream per routed anchor, a bus ring per secondary bus and the device channel pairs.
// Keeps what still fits, closes what changed or died, opens what is missing one at a time with a
// 10 s limit. Never fails: a route that cannot open stays silent and is logged once.
//
// Thread-safe: yes (runs hold `reconcile_lock`). Realtime-safe: no (blocks while opening).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/graph_spec.h"
#include "audio/host/engine.h"

namespace morva::audio::host {

void ensure_streams(const std::shared_ptr<AudioEngine>& engine, const std::vector<OutputSpec>& outputs,
                    const std::vector<InputSpec>& inputs);

// The renderer bus of a route list: the first routed "mix:out", else the first routed bus.
std::string renderer_bus(const std::vector<OutputSpec>& outputs);

}  // namespace morva::audio::host
