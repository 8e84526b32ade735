// The native track analysis of one raw mono 32-bit float file, for the analysis benchmark
// (web/bench/analysis.ts): prints the best of three timings and the results as JSON.
//   analysis_cli <file.f32> <sample-rate>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sonalith/analysis.h"

// Reads the whole file into memory, runs the same analysis three times and prints one JSON object
// on standard output. Messages go to standard error, with exit status 2 for a wrong argument count
// and 1 when the analysis returns an error text instead of a result.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: analysis_cli <file.f32> <sample-rate>\n";
    return 2;
  }
  // Opened at the end so that tellg gives the size in bytes; seekg then goes back for the read.
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  const std::streamsize bytes = in.tellg();
  in.seekg(0);
  std::vector<float> mono(static_cast<std::size_t>(bytes) / sizeof(float));
  in.read(reinterpret_cast<char*>(mono.data()), static_cast<std::streamsize>(mono.size() * sizeof(float)));
  const auto rate = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const std::span<const float> channels[1] = {mono};

  double best = 1e30;
  // Only a starting value, which the first run replaces.
  sonalith::AnalysisResult result = sonalith::kAnalyzeArgumentError;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    result = sonalith::analyze(channels, rate);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const auto* a = std::get_if<sonalith::Analysis>(&result);
  if (a == nullptr) {
    std::cerr << std::get<const char*>(result) << "\n";
    return 1;
  }
  std::printf("{\"seconds\":%.6f,\"bpm\":%.6f,\"key\":\"%s\",\"beats\":[", best, a->bpm(), a->key().c_str());
  const auto beats = a->beatGrid();
  for (std::size_t i = 0; i < beats.size(); ++i) std::printf("%s%.6f", i ? "," : "", beats[i]);
  std::printf("],\"sections\":[");
  const auto sections = a->structureSections();
  // The list is flat with three values per section, and only the first of each is printed: six
  // values give those at 0 and 3.
  for (std::size_t i = 0; i < sections.size(); i += 3) std::printf("%s%.6f", i ? "," : "", sections[i]);
  std::printf("]}\n");
  return 0;
}
