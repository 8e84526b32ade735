/*
 * Stores the audio overflow counts as each test starts and fails the test at its end if they
 * differ from that baseline, which accept_overflows() resets to the current counts.
 */
#include "overflow_check.h"

#include <gtest/gtest.h>

#include "audio/overflow.h"

namespace morva::test {

namespace {

audio::OverflowCounts g_baseline{};

class OverflowListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { g_baseline = audio::overflow_counts(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const audio::OverflowCounts now = audio::overflow_counts();
    if (now != g_baseline)
      ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " overflowed the audio threads' reserved room: "
                    << audio::describe_overflows(now) << " (before: " << audio::describe_overflows(g_baseline) << ")";
  }
};

// Initialising this constant registers the listener, so tests need no call; Append passes its
// ownership to GoogleTest.
const bool g_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OverflowListener);
  return true;
}();

}  // namespace

void accept_overflows() { g_baseline = audio::overflow_counts(); }

}  // namespace morva::test
