// The worker's request ordering, driven through the real channel and loop with a recording
// executor and a manual clock for the 50 ms wait.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "audio/host/worker.h"

using namespace morva;
using namespace morva::audio;
using namespace morva::audio::host;

namespace {

// A sent request's number and the receiving end of its reply. recv() gives an empty result when
// the worker drops the request without answering.
struct Sent {
  std::uint64_t seq;
  OneShotReceiver<WorkerReply> reply;
};

// A worker loop on its own thread whose executor records the sequence numbers it executes.
class Harness {
 public:
  // The sender sits in an optional so that the destructor can close the channel early, while the
  // loop shares the channel core.
  Harness() : core_(std::make_shared<detail::ChannelCore>()), sender_(std::in_place, core_) {
    handlers_.execute = [this](WorkerCommand& c) -> WorkerReply {
      std::lock_guard lock(m_);
      // The sequence number travels as the parameter value, since the executor sees only the
      // command and not the request around it. A Close is recorded as 1000 and any other command
      // as 999, values the tests do not use as numbers.
      if (auto* t = std::get_if<TimedCommand>(&c)) executed_.push_back(static_cast<std::uint64_t>(std::get<SetParam>(t->op).value));
      else executed_.push_back(std::holds_alternative<CloseCommand>(c) ? 1000 : 999);
      return WorkerValue{Done{}};
    };
    handlers_.prime = [this](const std::string& path) {
      std::lock_guard lock(m_);
      primed_.push_back(path);
    };
    // The thread starts last, when both handlers are set, because the loop may call them from its
    // first request on.
    thread_ = std::thread([this] { serve_requests(core_, clock_, handlers_); });
  }
  // Dropping the sender closes the channel, which ends the loop. Joining first would wait forever,
  // and the join must come before the members the loop uses are destroyed.
  ~Harness() {
    sender_.reset();
    thread_.join();
  }

  // An ordered request numbered `seq`; the executor records `seq` (or 1000 for a Close).
  std::shared_ptr<Sent> send(std::uint64_t seq, bool close = false) {
    auto [tx, rx] = oneshot<WorkerReply>();
    WorkerCommand c = close ? WorkerCommand(CloseCommand{})
                            : WorkerCommand(TimedCommand{{}, SetParam{"n", "p", static_cast<double>(seq)}});
    // The last field marks a request as out of band; false puts it under the sequence rules.
    sender_->send(WorkerRequest{std::move(tx), std::move(c), seq, false});
    return std::make_shared<Sent>(Sent{seq, std::move(rx)});
  }
  // Sends with number 0, which plays no part in the order, and blocks until the worker answers or
  // drops the request.
  std::optional<WorkerReply> send_out_of_band(WorkerCommand c) {
    auto [tx, rx] = oneshot<WorkerReply>();
    sender_->send(WorkerRequest{std::move(tx), std::move(c), 0, true});
    return rx.recv();
  }

  std::vector<std::uint64_t> executed() {
    std::lock_guard lock(m_);
    return executed_;
  }
  std::vector<std::string> primed() {
    std::lock_guard lock(m_);
    return primed_;
  }
  // Polls for about two seconds of real time. It returns as soon as n commands have run, so a test
  // that must rule out further ones calls settle() before comparing.
  bool wait_executed(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (executed().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits until the worker has begun its `n`-th bounded wait for a missing number.
  bool wait_bounded(std::uint64_t n) {
    // Call this before moving the manual clock: time advanced before the worker has begun its wait
    // would not count towards it. The counter covers the harness's whole life, so n is a running
    // total.
    std::unique_lock lock(core_->mutex);
    return core_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return core_->bounded_waits >= n; });
  }
  std::uint64_t bounded() {
    std::lock_guard lock(core_->mutex);
    return core_->bounded_waits;
  }
  // Lets the waiting worker's 50 ms pass.
  void pass_wait() { clock_.advance_ns(kOrderWaitNs); }
  void advance_ms(std::uint64_t ms) { clock_.advance_ns(ms * 1'000'000); }
  // Real time that lets the worker run without the manual clock moving.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

 private:
  ManualMonotonic clock_;
  std::shared_ptr<detail::ChannelCore> core_;
  std::optional<WorkerSender> sender_;
  WorkerHandlers handlers_;
  // Guards executed_ and primed_, which the worker thread fills while the test thread reads
  // copies.
  std::mutex m_;
  std::vector<std::uint64_t> executed_;
  std::vector<std::string> primed_;
  std::thread thread_;
};

using Seqs = std::vector<std::uint64_t>;

TEST(RequestOrdering, ArrivalsThatNeedNoWaitRunInSequenceOrder) {
  struct Case {
    const char* name;
    Seqs arrivals;
    Seqs executed;
  } cases[] = {
      {"in order", {1, 2, 3}, {1, 2, 3}},
      {"one, three, two", {1, 3, 2}, {1, 2, 3}},
      {"the first number may be any", {41, 43, 42}, {41, 42, 43}},
      {"reversed after the first", {5, 8, 7, 6}, {5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The manual clock stands still here, so no wait can run out and a held number can run only
    // once the gap is filled. With 1, 3, 2, the 3 is held until 2 arrives, then both run.
    for (auto s : c.arrivals) h.send(s);
    ASSERT_TRUE(h.wait_executed(c.executed.size()));
    Harness::settle();
    EXPECT_EQ(h.executed(), c.executed);
  }
}

TEST(RequestOrdering, AMissingNumberIsSkippedAfterFiftyMillisecondsAndALateOneStartsANewOrder) {
  Harness h;
  h.send(1);
  h.send(3);
  ASSERT_TRUE(h.wait_bounded(1));
  h.advance_ms(49);
  Harness::settle();
  EXPECT_EQ(h.executed(), (Seqs{1}));  // 3 waits for 2
  // 49 + 1 = 50 ms, so the wait ends exactly at the limit, not after it.
  h.advance_ms(1);
  ASSERT_TRUE(h.wait_executed(2));
  EXPECT_EQ(h.executed(), (Seqs{1, 3}));
  // 2 arrives late: below the expected 4, it starts a new order and runs at once, leaving 3 expected.
  h.send(2);
  ASSERT_TRUE(h.wait_executed(3));
  EXPECT_EQ(h.executed(), (Seqs{1, 3, 2}));
  // So the page's 4 waits 50 ms for a 3 that never comes, and 5 runs normally after it.
  const auto waits = h.bounded();
  h.send(4);
  // The count taken before sending 4 makes this wait for the new bounded wait and not an earlier
  // one.
  ASSERT_TRUE(h.wait_bounded(waits + 1));
  Harness::settle();
  EXPECT_EQ(h.executed(), (Seqs{1, 3, 2}));
  h.pass_wait();
  ASSERT_TRUE(h.wait_executed(4));
  h.send(5);
  ASSERT_TRUE(h.wait_executed(5));
  EXPECT_EQ(h.executed(), (Seqs{1, 3, 2, 4, 5}));
}

TEST(RequestOrdering, EveryArrivalRestartsTheWait) {
  Harness h;
  h.send(1);
  h.send(3);
  ASSERT_TRUE(h.wait_bounded(1));
  h.advance_ms(40);
  h.send(5);
  // Confirms that 5 has been taken in before the clock moves on. The wait now ends at 40 + 50 = 90
  // ms, so 80 ms is too early and the final 10 ms release 3.
  ASSERT_TRUE(h.wait_bounded(2));
  h.advance_ms(40);  // 80 ms since 3 arrived, 40 since 5 did
  Harness::settle();
  EXPECT_EQ(h.executed(), (Seqs{1}));
  h.advance_ms(10);
  ASSERT_TRUE(h.wait_executed(2));
  EXPECT_EQ(h.executed(), (Seqs{1, 3}));  // 5 now waits for 4 in turn
  h.pass_wait();
  ASSERT_TRUE(h.wait_executed(3));
  EXPECT_EQ(h.executed(), (Seqs{1, 3, 5}));
}

TEST(RequestOrdering, ALowerNumberDropsWhatIsHeldAndRunsAtOnce) {
  Harness h;
  auto five = h.send(5);
  h.send(6);
  ASSERT_TRUE(h.wait_executed(2));
  auto nine = h.send(9);
  ASSERT_TRUE(h.wait_bounded(1));
  // After 5 and 6 the worker expects 7, so 9 is held. 1 is below 7: it discards 9, runs, and
  // leaves 2 expected, which is why 2 then runs without a wait.
  auto one = h.send(1);
  ASSERT_TRUE(h.wait_executed(3));
  EXPECT_FALSE(nine->reply.recv().has_value());  // dropped unanswered
  EXPECT_TRUE(one->reply.recv().has_value());
  EXPECT_TRUE(five->reply.recv().has_value());
  h.send(2);
  ASSERT_TRUE(h.wait_executed(4));
  Harness::settle();
  EXPECT_EQ(h.executed(), (Seqs{5, 6, 1, 2}));
}

TEST(RequestOrdering, ADuplicateNumberReplacesTheHeldRequest) {
  Harness h;
  h.send(1);
  auto first = h.send(3);
  auto second = h.send(3);
  // Filling the gap runs 2 and then the held 3. Both copies would be recorded as 3, so only the
  // replies show that the second one ran.
  h.send(2);
  ASSERT_TRUE(h.wait_executed(3));
  Harness::settle();
  EXPECT_EQ(h.executed(), (Seqs{1, 2, 3}));
  EXPECT_FALSE(first->reply.recv().has_value());
  EXPECT_TRUE(second->reply.recv().has_value());
}

TEST(RequestOrdering, AfterACloseTheNextNumberSetsTheOrderAfresh) {
  Harness h;
  // A Close as the first request runs at once whatever its number. The clock never moves, so 1 and
  // 2 must follow without any wait.
  h.send(9, /*close=*/true);
  ASSERT_TRUE(h.wait_executed(1));
  h.send(1);
  h.send(2);
  ASSERT_TRUE(h.wait_executed(3));
  Harness::settle();
  EXPECT_EQ(h.executed(), (Seqs{1000, 1, 2}));
}

TEST(RequestOrdering, OutOfBandPrimeRunsAtOnceAndLeavesTheOrderAlone) {
  Harness h;
  h.send(1);
  h.send(3);
  ASSERT_TRUE(h.wait_bounded(1));
  h.advance_ms(40);
  // The reply comes while 3 is still held, and the path goes to the prime handler, so executed()
  // does not change.
  auto primed = h.send_out_of_band(PrimeCommand{"/music/a.flac"});
  ASSERT_TRUE(primed.has_value());
  EXPECT_TRUE(primed->ok());
  EXPECT_EQ(h.primed(), (std::vector<std::string>{"/music/a.flac"}));
  ASSERT_TRUE(h.wait_bounded(2));
  h.advance_ms(40);  // the prime restarted the count
  Harness::settle();
  EXPECT_EQ(h.executed(), (Seqs{1}));
  h.advance_ms(10);
  ASSERT_TRUE(h.wait_executed(2));
  EXPECT_EQ(h.executed(), (Seqs{1, 3}));

  // Only the loop itself can refuse this: the command gets an error as its reply, and the
  // executor, which would have recorded 999, never sees it.
  auto refused = h.send_out_of_band(StartCommand{});
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error(), "ordered command sent out-of-band");
  Harness::settle();
  EXPECT_EQ(h.executed(), (Seqs{1, 3}));
}

TEST(RequestOrdering, ClosingTheChannelDropsHeldRequestsAndEndsTheLoop) {
  std::shared_ptr<Sent> held;
  {
    Harness h;
    h.send(1);
    // The receiver outlives the harness. Leaving the scope closes the channel with 3 still held
    // and its wait not run out, so recv() comes back empty instead of blocking.
    held = h.send(3);
    ASSERT_TRUE(h.wait_bounded(1));
  }
  EXPECT_FALSE(held->reply.recv().has_value());
}

}  // namespace
