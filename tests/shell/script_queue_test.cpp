// Which waiting scripts go to the pages next: small ones ahead of a large one of another stream,
// each stream in its order, a large one passed a bounded number of times, and nothing large
// behind a running batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morva/shell/script_queue.h"

using morva::shell::QueuedScript;
using morva::shell::ScriptQueue;
using morva::shell::ScriptQueueLimits;

namespace {

// Small limits: a script of 10 characters or fewer is small, a batch holds at most 40.
constexpr ScriptQueueLimits kLimits{40, 10, 2};

// A script named `name` (its first letter its stream) padded to `size` characters.
QueuedScript script(const std::string& name, std::size_t size) {
  return {"", name.substr(0, 1), name + std::string(size - name.size(), '.')};
}

std::string names(const std::vector<QueuedScript>& batch) {
  std::string out;
  for (const auto& s : batch) out += (out.empty() ? "" : " ") + s.text.substr(0, s.text.find('.'));
  return out;
}

struct Step {
  int running;           // batches the pages still run
  const char* expected;  // the names of the batch taken, "" for none
};

struct Case {
  const char* what;
  std::vector<QueuedScript> queued;
  std::vector<Step> steps;
};

TEST(ScriptQueue, TakesSmallScriptsAheadOfLargeOnesOfOtherStreamsInOrder) {
  const std::vector<Case> cases = {
      {"small scripts of their own go in one batch, in order",
       {script("a1", 5), script("b1", 5), script("a2", 5)},
       {{0, "a1 b1 a2"}, {0, ""}}},
      {"a small one passes a large one of another stream; the large one follows alone",
       {script("T1", 30), script("m1", 5)},
       {{0, "m1"}, {0, "T1"}}},
      {"behind a running batch only small ones go, up to the small limit",
       {script("T1", 30), script("m1", 6), script("n1", 6)},
       {{1, "m1"}, {1, "n1"}, {1, ""}, {0, "T1"}}},
      {"nothing goes while two batches run",
       {script("m1", 5)},
       {{2, ""}, {1, "m1"}}},
      {"a small one of the large one's stream stays behind it, and so do later ones of its stream",
       {script("T1", 30), script("T2", 5), script("m1", 5), script("T3", 5)},
       {{0, "m1"}, {0, "T1 T2 T3"}}},
      {"a large one goes with what follows it up to the batch limit",
       {script("T1", 30), script("T2", 5), script("U1", 20)},
       {{0, "T1 T2"}, {0, "U1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptQueue queue(kLimits);
    for (const auto& s : c.queued) queue.push(s);
    for (const Step& step : c.steps) EXPECT_EQ(names(queue.take(step.running)), step.expected);
  }
}

TEST(ScriptQueue, ALargeScriptIsPassedAtMostItsNumberOfTimes) {
  ScriptQueue queue(kLimits);
  queue.push(script("T1", 30));
  std::vector<std::string> taken;
  for (int i = 1; i <= 4; ++i) {
    queue.push(script("m" + std::to_string(i), 5));
    taken.push_back(names(queue.take(0)));
  }
  // Two batches pass it; then it goes, with the small one that waited behind it.
  EXPECT_EQ(taken, (std::vector<std::string>{"m1", "m2", "T1 m3", "m4"}));
  EXPECT_TRUE(queue.empty());
}

TEST(ScriptQueue, KeepsEachScriptsWindow) {
  ScriptQueue queue(kLimits);
  queue.push({"main", "c", "c1"});
  queue.push({"", "e", "e1"});
  const auto batch = queue.take(0);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].window, "main");
  EXPECT_EQ(batch[1].window, "");
}

}  // namespace
