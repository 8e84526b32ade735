// The library service's signing speed against public references in the same run:
// - one large file: `fingerprint_file` against `openssl dgst -sha256`;
// - a folder of 10,000 files of 256 KiB: a walk with 8 signings at a time (as the scan runs them
//   on the blocking pool) against `find -print0 | xargs -0 -P8 sha256sum`.
// Prints the times and the ratios (ours / reference; below 1 is faster).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "timing.h"

namespace fs = std::filesystem;
using morva::bench::best_of;
using morva::bench::run;

namespace {

void write_random(const fs::path& path, std::size_t bytes, std::mt19937_64& rng) {
  std::vector<std::uint64_t> data((bytes + 7) / 8);
  for (auto& w : data) w = rng();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(bytes));
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "morva-library-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  std::mt19937_64 rng(7);

  const fs::path big = dir / "big.bin";
  constexpr std::size_t kBig = std::size_t{512} << 20;
  write_random(big, kBig, rng);
  run("cat '" + big.string() + "' > /dev/null");
  const double ours = best_of(3, [&] { (void)morva::library::fingerprint_file(big.string()); });
  const double ref = best_of(3, [&] { run("openssl dgst -sha256 '" + big.string() + "' > /dev/null"); });
  const double mb = static_cast<double>(kBig) / (1 << 20);
  std::printf("fingerprint 512 MiB: ours %.0f MB/s, openssl dgst %.0f MB/s, throughput ratio %.2f (goal >= 0.9)\n", mb / ours,
              mb / ref, ref / ours);

  const fs::path tree = dir / "tree";
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path sub = tree / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(sub);
    write_random(sub / ("t" + std::to_string(i) + ".mp3"), 256 * 1024, rng);
  }
  run("cat $(find '" + tree.string() + "' -type f) > /dev/null");
  const double walk = best_of(2, [&] {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(tree))
      if (e.is_regular_file()) files.push_back(e.path().string());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < files.size();) (void)morva::library::fingerprint_file(files[i]);
      });
    for (auto& t : pool) t.join();
  });
  const double walk_ref =
      best_of(2, [&] { run("find '" + tree.string() + "' -type f -print0 | xargs -0 -P8 sha256sum > /dev/null"); });
  std::printf("walk + sign %d x 256 KiB: ours %.2f s, find | xargs -P8 sha256sum %.2f s, ratio %.2f (goal <= 1.0)\n", kFiles,
              walk, walk_ref, walk / walk_ref);
  fs::remove_all(dir);
  return 0;
}
