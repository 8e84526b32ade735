/*
 * Decodes and resamples audio on detached threads and stores the result in the worker's cache
 * under its key and the engine rate. A prime job starts from a file, a resample job from audio
 * that is already decoded. Both finish in install_or_follow, which hands the cached audio over if
 * the engine rate has not moved in the meantime. The cache, the paths being primed and the failed
 * primes are guarded by worker_mutex, which is released during the slow decode and resample work.
 */
#include "audio/host/pcm_jobs.h"

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "audio/host/decode.h"
#include "audio/host/pcm_cache.h"
#include "audio/host/streams.h"

namespace morva::audio::host {

namespace {

// The end of a prime or a resample: the sources waiting for the audio get it when the engine rate
// is still `rk`; otherwise (prime only) the cached audio is resampled again.
void install_or_follow(const std::shared_ptr<AudioEngine>& engine, const std::string& key, std::uint32_t rk,
                       bool follow_rate_change) {
  // The rate is read before worker_mutex is taken, because engine_sample_rate locks
  // output_streams_mutex and may query the device.
  const std::uint32_t now_rk = rate_key(engine_sample_rate(*engine));
  std::lock_guard lock(engine->ctx->worker_mutex);
  // Nothing is found when another job is still decoding this path; that job does its own handover
  // when it ends.
  auto pcm = cache_lookup(engine->ctx->worker, key, rk);
  if (!pcm) return;
  if (now_rk == rk) {
    hand_over_pcm_locked(*engine->ctx, InstallPcm::Match::BufferKey, key, pcm);
  } else if (follow_rate_change) {
    spawn_resample_thread(engine, key, pcm);
  }
}

// Size plus modification time in nanoseconds: 2 s and 5 ns give 2'000'000'005. A file that cannot
// be read by stat gets the default stamp, so one that stays missing keeps the same stamp.
FileStamp file_stamp(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return {};
  return {static_cast<std::int64_t>(sb.st_size),
          static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec};
}

void prime_failed(const std::shared_ptr<AudioEngine>& engine, const std::string& path, const FileStamp& stamp,
                  const std::string& why) {
  {
    std::lock_guard lock(engine->ctx->worker_mutex);
    // Both changes happen under one lock. A path left in priming would make later primes skip the
    // decode.
    engine->ctx->worker.priming.erase(path);
    engine->ctx->worker.failed_primes[path] = stamp;
  }
  std::fprintf(stderr, "[morva] pcmio: prime %s: %s\n", path.c_str(), why.c_str());
}

// What an exception that reached a job says; none leaves the job's thread.
std::string exception_text(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
}

Result<std::shared_ptr<const DecodedPcm>> decode_at_rate(const std::string& path, double rate) {
  auto decoded = decode_file(path);
  if (!decoded) return Error{decoded.error()};
  return resample_pcm(std::make_shared<const DecodedPcm>(std::move(decoded.value())), rate);
}

}  // namespace

void run_prime_job(const std::shared_ptr<AudioEngine>& engine, const std::string& path) {
  const double rate = engine_sample_rate(*engine);
  const std::uint32_t rk = rate_key(rate);
  // Taken before the decode: if the file changes while it is being read, the recorded stamp is the
  // old one and the next prime tries again.
  const FileStamp stamp = file_stamp(path);
  {
    std::lock_guard lock(engine->ctx->worker_mutex);
    WorkerState& st = engine->ctx->worker;
    if (auto failed = st.failed_primes.find(path); failed != st.failed_primes.end()) {
      if (failed->second == stamp) return;  // the same bad file: no second decode, no second line
      st.failed_primes.erase(failed);
    }
    // The jump leaves this block and so releases worker_mutex, which install_or_follow locks
    // again.
    if (cache_lookup(st, path, rk) || st.priming.count(path)) goto install;
    st.priming.insert(path);
  }
  try {
    auto resampled = decode_at_rate(path, rate);
    if (!resampled) return prime_failed(engine, path, stamp, resampled.error());
    std::lock_guard lock(engine->ctx->worker_mutex);
    // Insert and erase share a lock, so no other job finds the path neither cached nor in
    // progress.
    cache_insert(engine->ctx->worker, path, rk, resampled.value());
    engine->ctx->worker.priming.erase(path);
  } catch (const std::exception& e) {
    return prime_failed(engine, path, stamp, "decode " + path + ": " + exception_text(e));
  }
install:
  install_or_follow(engine, path, rk, true);
}

void run_resample_job(const std::shared_ptr<AudioEngine>& engine, const std::string& key,
                      const std::shared_ptr<const DecodedPcm>& pcm) {
  // The rate is read when the job runs, not when it was spawned, so a change in between is already
  // taken into account.
  const double rate = engine_sample_rate(*engine);
  const std::uint32_t rk = rate_key(rate);
  bool present;
  {
    std::lock_guard lock(engine->ctx->worker_mutex);
    present = cache_lookup(engine->ctx->worker, key, rk) != nullptr;
  }
  if (!present) {
    try {
      auto resampled = resample_pcm(pcm, rate);
      if (!resampled) {
        std::fprintf(stderr, "[morva] pcmio: resample %s: %s\n", key.c_str(), resampled.error().c_str());
        return;
      }
      std::lock_guard lock(engine->ctx->worker_mutex);
      cache_insert(engine->ctx->worker, key, rk, resampled.value());
    } catch (const std::exception& e) {
      // The lock taken in the try block is already released here. Unlike a prime, a failed
      // resample leaves no record, so a later request tries again.
      std::fprintf(stderr, "[morva] pcmio: resample %s: %s\n", key.c_str(), exception_text(e).c_str());
      return;
    }
  }
  install_or_follow(engine, key, rk, false);
}

void spawn_prime_thread(const std::shared_ptr<AudioEngine>& engine, const std::string& path) {
  try {
    // The lambda owns copies of the engine pointer and the path, since the detached thread can
    // outlive the caller's references.
    std::thread([engine, path] {
      name_this_thread("morva-prime");
      run_prime_job(engine, path);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[morva] pcmio: prime thread spawn %s: %s\n", path.c_str(), e.what());
  }
}

// Called by install_or_follow with worker_mutex held, so it must not lock that mutex itself; the
// new thread waits for it in run_resample_job.
void spawn_resample_thread(const std::shared_ptr<AudioEngine>& engine, const std::string& key,
                           std::shared_ptr<const DecodedPcm> pcm) {
  try {
    std::thread([engine, key, pcm = std::move(pcm)] {
      name_this_thread("morva-resample");
      run_resample_job(engine, key, pcm);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[morva] pcmio: resample thread spawn %s: %s\n", key.c_str(), e.what());
  }
}

}  // namespace morva::audio::host
