// Writes the native analysis of every fixture track to <folder>/<name>.json, with each f32 in
// nine significant digits (which reads back to the same float), for the WebAssembly agreement test
// of the interface. `analysis_fixtures --check <folder>` compares instead and fails on any
// difference, so the stored fixtures always match the native code.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "analysis_fixture_tracks.h"
#include "sonalith/analysis.h"

namespace {

// Trailing zeros are dropped: 0.5f gives 0.5, while 0.1f gives 0.100000001. A long result such as
// -1.17549435e-38 takes 15 characters, well within the buffer.
std::string number(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// An empty vector gives [], so a track without beats or sections still yields valid JSON.
std::string array(const std::vector<float>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += number(v[i]);
  }
  return s + "]";
}

// The check mode compares this text as a whole, so field order, spacing and number format are part
// of the fixture: a change to any of them makes the stored files differ until they are rewritten.
std::string to_json(const sonalith::Analysis& a, std::uint32_t checksum) {
  std::ostringstream o;
  o << "{\n";
  o << "  \"inputChecksum\": " << checksum << ",\n";
  o << "  \"bpm\": " << number(a.bpm()) << ",\n";
  o << "  \"bpmConfidence\": " << number(a.bpmConfidence()) << ",\n";
  o << "  \"key\": \"" << a.key() << "\",\n";
  o << "  \"camelot\": \"" << a.camelot() << "\",\n";
  o << "  \"keyConfidence\": " << number(a.keyConfidence()) << ",\n";
  o << "  \"duration\": " << number(a.duration()) << ",\n";
  o << "  \"peaks\": " << array(a.peaks()) << ",\n";
  o << "  \"bandInterval\": " << number(a.bandInterval()) << ",\n";
  o << "  \"bands\": " << array(a.bands()) << ",\n";
  o << "  \"bandLevels\": " << array(a.bandLevels()) << ",\n";
  o << "  \"beatGrid\": " << array(a.beatGrid()) << ",\n";
  o << "  \"downbeats\": " << array(a.downbeats()) << ",\n";
  o << "  \"structureSections\": " << array(a.structureSections()) << ",\n";
  o << "  \"structureKinds\": [";
  // Kinds are text, so array(), which formats floats, cannot write them.
  const auto kinds = a.structureKinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) o << (i ? "," : "") << "\"" << kinds[i] << "\"";
  o << "],\n";
  o << "  \"structurePhraseStarts\": " << array(a.structurePhraseStarts()) << ",\n";
  o << "  \"structurePhraseBars\": " << a.structurePhraseBars() << "\n";
  o << "}\n";
  return o.str();
}

}  // namespace

// Returns 0 on success, 1 if a stored file differs and 2 for wrong arguments. A difference does
// not stop the loop, so one run names each stale file.
int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::cerr << "usage: analysis_fixtures [--check] <folder>\n";
    return 2;
  }
  const std::string folder = argv[argc - 1];
  int failures = 0;
  for (const auto& [name, spec] : sonalith::test::fixture_tracks()) {
    const auto channels = sonalith::test::stereo_channels(spec);
    // The views only point into channels, which must outlive the call to analyze.
    const std::span<const float> views[2] = {channels[0], channels[1]};
    auto result = sonalith::analyze(views, static_cast<std::uint32_t>(spec.rate));
    // std::get throws if the result holds something other than an Analysis, which ends the run
    // before this track is written or compared.
    const auto& analysis = std::get<sonalith::Analysis>(result);
    // The right channel is half the left, so the left alone identifies the input.
    const std::string json = to_json(analysis, sonalith::test::checksum(channels[0]));
    const std::string path = folder + "/" + name + ".json";
    if (check) {
      // A missing file leaves the stored text empty, which differs from json and so counts as a
      // failure.
      std::ifstream in(path);
      std::stringstream stored;
      stored << in.rdbuf();
      if (stored.str() != json) {
        std::cerr << path << " differs from the native analysis (rerun analysis_fixtures)\n";
        ++failures;
      }
    } else {
      // The temporary stream closes at the end of this statement, before the summary is printed.
      std::ofstream(path) << json;
      std::cout << name << ": " << analysis.bpm() << " BPM, " << analysis.key() << ", "
                << analysis.beatGrid().size() << " beats, " << analysis.sections().size()
                << " sections\n";
    }
  }
  return failures == 0 ? 0 : 1;
}
