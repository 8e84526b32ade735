#include "morva/shell/script_queue.h"

#include <algorithm>

namespace morva::shell {

std::vector<QueuedScript> ScriptQueue::take(int running) {
  if (running > 1 || queue_.empty()) return {};
  const std::size_t limit = running == 0 ? limits_.batch_bytes : limits_.behind_bytes;
  std::vector<QueuedScript> batch = take_small(limit);
  // A large script goes only while no batch runs: the first, with what follows it up to the limit.
  if (!batch.empty() || running > 0) return batch;
  std::size_t taken = 0;
  while (!queue_.empty() && (batch.empty() || taken + queue_.front().text.size() <= limit)) {
    taken += queue_.front().text.size();
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

std::vector<QueuedScript> ScriptQueue::take_small(std::size_t limit) {
  std::vector<QueuedScript> batch;
  std::size_t taken = 0;
  std::deque<QueuedScript> kept;     // scripts that stay, in order
  std::vector<std::string> holding;  // their streams: a later script of one stays behind them
  std::size_t passed = 0;            // how many of `kept` a taken script went ahead of
  while (!queue_.empty()) {
    QueuedScript& s = queue_.front();
    const bool small = s.text.size() <= limits_.behind_bytes;
    if (small && std::find(holding.begin(), holding.end(), s.stream) == holding.end()) {
      if (!batch.empty() && taken + s.text.size() > limit) break;
      taken += s.text.size();
      batch.push_back(std::move(s));
      queue_.pop_front();
      passed = kept.size();
      continue;
    }
    if (!small && s.passed >= limits_.passes) break;  // it goes next: nothing passes it any more
    holding.push_back(s.stream);
    kept.push_back(std::move(s));
    queue_.pop_front();
  }
  for (std::size_t i = 0; i < passed; ++i) ++kept[i].passed;
  while (!kept.empty()) {
    queue_.push_front(std::move(kept.back()));
    kept.pop_back();
  }
  return batch;
}

}  // namespace morva::shell
