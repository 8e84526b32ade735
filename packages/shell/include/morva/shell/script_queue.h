// The scripts waiting for the pages (events and channel messages), and which of them go in the
// next evaluation. The pages run one batch at a time; a small batch may go while they still run
// one, to wait in their queue instead of for the earlier batch's answer to come back. Scripts of
// one stream (an event name, a channel) keep their order. A small script may go ahead of a large
// one of another stream waiting before it (a note from a controller ahead of a bulky meter
// report), so that it does not wait for the large one's evaluation; a large script lets others
// pass a bounded number of times, so a steady flow of small ones cannot hold it back for long.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace morva::shell {

struct QueuedScript {
  std::string window;  // the window's label; "" for every window
  std::string stream;  // the order it keeps: scripts of one stream go in push order
  std::string text;
  int passed = 0;  // batches that went ahead of it
};

struct ScriptQueueLimits {
  std::size_t batch_bytes = 256 << 10;  // the most script text of a batch while no batch runs
  std::size_t behind_bytes = 4 << 10;   // a small script, and the most a batch behind a running one holds
  int passes = 4;                       // how many batches may go ahead of a large script
};

// Not thread-safe: its owner locks.
class ScriptQueue {
 public:
  explicit ScriptQueue(ScriptQueueLimits limits = {}) : limits_(limits) {}

  void push(QueuedScript script) { queue_.push_back(std::move(script)); }
  bool empty() const { return queue_.empty(); }

  // The next batch, given how many batches the pages still run: while none runs, the small
  // scripts that may go (up to `batch_bytes`), or else the first script and those after it up to
  // `batch_bytes`; while one runs, small scripts up to `behind_bytes`; while two run, nothing.
  // At least one script when any may go; none when the queue is empty.
  std::vector<QueuedScript> take(int running);

 private:
  std::vector<QueuedScript> take_small(std::size_t limit);

  ScriptQueueLimits limits_;
  std::deque<QueuedScript> queue_;
};

}  // namespace morva::shell
