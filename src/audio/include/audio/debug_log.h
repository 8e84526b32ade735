// "[morva:dbg] " lines from threads that must not write to a file descriptor: the line is
// formatted into a fixed slot of a lock-free queue and another thread prints it to standard
// error, in order.
//
// debug_line():  Thread-safe: yes. Realtime-safe: yes (a line is dropped, and counted, when the
//                queue is full).
// The rest:      Thread-safe: yes. Realtime-safe: no.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace morva::audio {

// Lines waiting to be printed; a line holds at most 1023 bytes.
constexpr std::size_t kDebugQueueLines = 256;

// Formats one line (printf rules, no trailing newline needed) and queues it.
void debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starts the printing thread once per process (later calls do nothing).
void start_debug_printer();

// Prints (or hands to the sink) every queued line now, on the calling thread.
void flush_debug_lines();

// Where printed lines go: standard error by default. A test sets its own sink to read the
// lines; an empty function restores standard error.
void set_debug_sink(std::function<void(std::string_view)> sink);

// Lines dropped because the queue was full.
std::uint64_t dropped_debug_lines();

}  // namespace morva::audio
