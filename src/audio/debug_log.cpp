/*
 * Formats lines into a bounded queue on the calling thread and writes them out later from a
 * detached printer thread, so producers do no output themselves. The printer and an explicit flush
 * share one drain under the consumer mutex, which also guards the sink.
 */
#include "audio/debug_log.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "audio/bounded_queue.h"

namespace morva::audio {

namespace {

struct Line {
  std::array<char, 1024> text{};
};

struct Log {
  BoundedQueue<Line, kDebugQueueLines> queue;
  std::atomic<std::uint64_t> dropped{0};
  std::mutex consumer;  // one drainer at a time, so lines come out in order
  std::function<void(std::string_view)> sink;
  std::once_flag started;
};

Log& log() {
  static Log* instance = new Log();  // lives for the process; threads may log during exit
  return *instance;
}

void drain(Log& l) {
  std::lock_guard<std::mutex> lock(l.consumer);
  Line line;
  while (l.queue.try_pop(line)) {
    // The view ends at the first zero byte. vsnprintf terminates a cut line too, so at most 1023
    // characters come through.
    std::string_view text(line.text.data());
    if (l.sink) {
      // The consumer mutex is held here and is not recursive, so a sink must not call
      // flush_debug_lines or set_debug_sink.
      l.sink(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fputc('\n', stderr);
    }
  }
}

}  // namespace

void debug_line(const char* format, ...) {
  Line line;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line.text.data(), line.text.size(), format, args);
  va_end(args);
  if (!log().queue.try_push(line)) log().dropped.fetch_add(1, std::memory_order_relaxed);
}

void start_debug_printer() {
  Log& l = log();
  // Each engine context calls this; the flag keeps it to one printer per process.
  std::call_once(l.started, [&l] {
    std::thread([&l] {
      pthread_setname_np(pthread_self(), "morva-dbg-log");
      for (;;) {
        drain(l);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }).detach();
  });
}

void flush_debug_lines() { drain(log()); }

void set_debug_sink(std::function<void(std::string_view)> sink) {
  Log& l = log();
  std::lock_guard<std::mutex> lock(l.consumer);
  l.sink = std::move(sink);
}

std::uint64_t dropped_debug_lines() { return log().dropped.load(std::memory_order_relaxed); }

}  // namespace morva::audio
