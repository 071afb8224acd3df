#include "internal/loop/loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"

namespace tolvane::loop {
namespace {

// Each case runs on a loop that sleeps as soon as it has nothing to do, and on one that polls
// for a while first.
class LoopTest : public ::testing::TestWithParam<std::chrono::microseconds> {
 protected:
  void SetUp() override { ASSERT_TRUE(LoopGroup::Start(1, &group_, GetParam()).ok()); }
  Loop& loop() { return group_->At(0); }
  // Runs `fn` on the loop and waits for it.
  void OnLoop(const std::function<void(Loop&)>& fn) { group_->RunOnEach(fn); }
  std::unique_ptr<LoopGroup> group_;
};

TEST_P(LoopTest, TimersRunInDueOrderAndCancelledOnesNever) {
  std::promise<std::vector<int>> done;
  auto order = std::make_shared<std::vector<int>>();
  Timer t[5];
  OnLoop([&](Loop& l) {
    auto base = Clock::now();
    // Due times 30, 10, 40 (then moved to 5), 20, 50 (cancelled) ms.
    const int due[5] = {30, 10, 40, 20, 50};
    for (int i = 0; i < 5; ++i) {
      t[i].SetCallback([i, order, &done] {
        order->push_back(i);
        if (order->size() == 4) done.set_value(*order);
      });
      l.Schedule(&t[i], base + std::chrono::milliseconds(due[i]));
    }
    l.Schedule(&t[2], base + std::chrono::milliseconds(5));
    l.Cancel(&t[4]);
    EXPECT_FALSE(t[4].Scheduled());
  });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<int>{2, 1, 3, 0}));
  OnLoop([&](Loop& l) {
    for (auto& x : t) l.Cancel(&x);
  });
}

TEST_P(LoopTest, PostedWorkRunsInOrderOnTheLoopThread) {
  constexpr int kPosts = 10000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  bool all_on_loop = true;
  for (int i = 0; i < kPosts; ++i) {
    ASSERT_TRUE(loop().Post([&, i] {
      bool on = loop().InLoopThread() && Loop::Current() == &loop();
      std::lock_guard<std::mutex> lock(mu);
      all_on_loop = all_on_loop && on;
      seen.push_back(i);
      if (seen.size() == kPosts) cv.notify_all();
    }));
  }
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == kPosts; }));
  EXPECT_TRUE(all_on_loop);
  for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(Loop::Current(), nullptr);
}

// Work posted one piece at a time, each once the last has run and after a pause of its own,
// finds the loop running, polling, about to sleep or asleep: every piece runs (a wake-up lost
// between a polling loop and its poster would leave one waiting for good).
TEST_P(LoopTest, WorkPostedOneAtATimeRunsWhateverTheLoopIsDoing) {
  using std::chrono::microseconds;
  const microseconds pauses[] = {microseconds(0),   microseconds(20),  microseconds(100),
                                 microseconds(190), microseconds(210), microseconds(400),
                                 microseconds(1000)};
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  for (int i = 0; i < 1400; ++i) {
    std::this_thread::sleep_for(pauses[i % std::size(pauses)]);
    ASSERT_TRUE(loop().Post([&] {
      std::lock_guard<std::mutex> lock(mu);
      ++ran;
      cv.notify_all();
    }));
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran == i + 1; }))
        << "piece " << i;
  }
}

TEST_P(LoopTest, WorkPostedInsideABatchRunsOnceTheBatchEnds) {
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  {
    WakeBatch outer;
    WakeBatch inner;  // nested: the outermost one wakes
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(loop().Post([&] {
        std::lock_guard<std::mutex> lock(mu);
        ran++;
        cv.notify_all();
      }));
    }
  }
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran == 100; }));
}

// Tasks posted inside a batch reach their loop together when it ends, in the order posted:
// work posted meanwhile by another thread outside any batch runs first without them.
TEST_P(LoopTest, TasksPostedInsideABatchAreHandedOverWhenItEnds) {
  struct Recording : Task {
    void Run() override { order->push_back(i); }
    std::vector<int>* order = nullptr;  // the loop thread's
    int i = 0;
  };
  constexpr int kTasks = 50;
  std::vector<int> order;
  Recording tasks[kTasks];
  std::promise<size_t> seen_meanwhile;
  {
    WakeBatch batch;
    for (int i = 0; i < kTasks; ++i) {
      tasks[i].order = &order;
      tasks[i].i = i;
      loop().PostTask(&tasks[i]);
    }
    std::thread other([&] { loop().Post([&] { seen_meanwhile.set_value(order.size()); }); });
    other.join();
    auto fut = seen_meanwhile.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0u);
  }
  std::promise<std::vector<int>> done;
  ASSERT_TRUE(loop().Post([&] { done.set_value(order); }));  // runs after the tasks
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<int> want(kTasks);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(fut.get(), want);
}

// What a batch carries past its end waits until a later batch that adopted it ends (or it is
// handed over), and then runs in the order posted, ahead of that batch's own tasks.
TEST_P(LoopTest, TasksABatchCarriesRunWhenTheBatchThatAdoptedThemEnds) {
  struct Recording : Task {
    void Run() override { order->push_back(i); }
    std::vector<int>* order = nullptr;  // the loop thread's
    int i = 0;
  };
  std::vector<int> order;
  Recording tasks[6];
  for (int i = 0; i < 6; ++i) {
    tasks[i].order = &order;
    tasks[i].i = i;
  }
  // Runs on the loop after what was handed over so far, and tells what had run.
  auto ran = [&] {
    std::promise<std::vector<int>> p;
    EXPECT_TRUE(loop().Post([&] { p.set_value(order); }));
    auto fut = p.get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return fut.get();
  };
  HeldPosts carried;
  {
    WakeBatch batch;
    loop().PostTask(&tasks[0]);
    loop().PostTask(&tasks[1]);
    {
      WakeBatch inner;
      EXPECT_FALSE(inner.CarryInto(&carried));  // only the outermost batch holds anything
    }
    EXPECT_TRUE(batch.CarryInto(&carried));
  }
  EXPECT_FALSE(carried.empty());
  EXPECT_EQ(ran(), std::vector<int>{});
  {
    WakeBatch batch;
    batch.Adopt(&carried);
    loop().PostTask(&tasks[2]);
    EXPECT_TRUE(batch.CarryInto(&carried));
  }
  EXPECT_EQ(ran(), std::vector<int>{});
  {
    WakeBatch batch;
    batch.Adopt(&carried);
    EXPECT_TRUE(carried.empty());
    loop().PostTask(&tasks[3]);
  }
  EXPECT_EQ(ran(), (std::vector<int>{0, 1, 2, 3}));
  {
    WakeBatch batch;
    loop().PostTask(&tasks[4]);
    loop().PostTask(&tasks[5]);
    batch.CarryInto(&carried);
  }
  carried.HandOver();
  EXPECT_EQ(ran(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

struct CountingHandler : Handler {
  void OnEvents(uint32_t events) override {
    if (events & EPOLLIN) {
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.fetch_add(static_cast<int>(n));
    }
  }
  int fd = -1;
  std::atomic<int> got{0};
};

// A socket pair whose end `a` a CountingHandler reads once Watch has registered it.
struct WatchedPair {
  WatchedPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0) {
      a.Reset(sv[0]);
      b.Reset(sv[1]);
    }
    h.fd = a.get();
  }
  bool Watch(Loop& l) { return a.valid() && l.Add(a.get(), EPOLLIN, &h).ok(); }
  UniqueFd a, b;
  CountingHandler h;
};

TEST_P(LoopTest, ReadinessReachesTheHandlerUntilRemoved) {
  WatchedPair p;
  OnLoop([&](Loop& l) { ASSERT_TRUE(p.Watch(l)); });
  UniqueFd &a = p.a, &b = p.b;
  CountingHandler& h = p.h;
  ASSERT_EQ(::write(b.get(), "hello", 5), 5);
  for (int i = 0; i < 3000 && h.got.load() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h.got.load(), 5);
  OnLoop([&](Loop& l) { l.Remove(a.get()); });
  ASSERT_EQ(::write(b.get(), "x", 1), 1);
  // One more round trip through the loop: an event for a removed descriptor would have run.
  OnLoop([](Loop&) {});
  EXPECT_EQ(h.got.load(), 5);
}

// A handler ending its turn early asks whether another descriptor has something to read (its
// own does not count), and the rest of its work, yielded, runs once the events that were ready
// have been handled.
TEST_P(LoopTest, YieldedWorkRunsAfterTheReadyEventsAndOthersReadySeesOnlyOthers) {
  WatchedPair self, other;
  OnLoop([&](Loop& l) {
    ASSERT_TRUE(self.Watch(l));
    ASSERT_TRUE(other.Watch(l));
  });
  std::promise<std::vector<bool>> seen;
  Timer later;
  bool ready_before = true, ready_own = true, ready_other = false;
  later.SetCallback([&] {
    seen.set_value({ready_before, ready_own, ready_other, other.h.got > 0});
  });
  ASSERT_TRUE(loop().Post([&] {
    Loop& l = loop();
    ready_before = l.OthersReady(&self.h);
    ASSERT_EQ(::write(self.b.get(), "s", 1), 1);
    ready_own = l.OthersReady(&self.h);
    ASSERT_EQ(::write(other.b.get(), "o", 1), 1);
    ready_other = l.OthersReady(&self.h);
    l.Yield(&later);  // after the event of `other`, which is ready now
  }));
  std::future<std::vector<bool>> f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<bool>{false, false, true, true}));
  OnLoop([&](Loop& l) {
    l.Remove(self.a.get());
    l.Remove(other.a.get());
  });
}

// Work that a loop keeps posting to itself (a long job done a slice at a time) does not keep
// it from its descriptors' events.
TEST_P(LoopTest, ALoopThatKeepsPostingToItselfStillSeesReadiness) {
  WatchedPair p;
  OnLoop([&](Loop& l) { ASSERT_TRUE(p.Watch(l)); });
  UniqueFd &a = p.a, &b = p.b;
  CountingHandler& h = p.h;
  // Work that comes long after the loop began to wait closes its poll window: the slices then
  // find it with no window to poll in.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    OnLoop([](Loop&) {});
  }
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  std::promise<bool> seen;
  std::promise<void> going;
  int slices = 0;  // the loop thread's
  std::function<void()> slice = [&] {
    if (h.got.load() > 0 || Clock::now() > give_up) {
      seen.set_value(h.got.load() > 0);
      return;
    }
    if (++slices == 1000) going.set_value();
    ASSERT_TRUE(loop().Post(slice));
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // late, as the rounds above
  ASSERT_TRUE(loop().Post(slice));
  // The byte comes while the loop is busy with its slices.
  going.get_future().wait();
  ASSERT_EQ(::write(b.get(), "x", 1), 1);
  EXPECT_TRUE(seen.get_future().get());
  OnLoop([&](Loop& l) { l.Remove(a.get()); });
}

// Much work posted at once (a notice for thousands of connections) runs in the order posted,
// a slice at a time: events that come meanwhile are handled before it is all done, and work
// posted meanwhile runs after it.
TEST_P(LoopTest, MuchPostedWorkRunsInOrderAndLetsEventsAndWorkPostedAheadIn) {
  struct RecordingHandler : Handler {
    void OnEvents(uint32_t events) override {
      char buf[8];
      if ((events & EPOLLIN) && ::read(fd, buf, sizeof buf) > 0) seen_after = ran->size();
    }
    int fd = -1;
    const std::vector<int>* ran = nullptr;
    size_t seen_after = 0;  // the loop thread's
  };
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  constexpr int kWork = 200;
  constexpr int kAhead = -1;
  std::vector<int> ran;  // the loop thread's
  RecordingHandler h;
  h.fd = a.get();
  h.ran = &ran;
  OnLoop([&](Loop& l) { ASSERT_TRUE(l.Add(a.get(), EPOLLIN, &h).ok()); });
  // The loop is held in one piece of work while the rest is posted, so it takes it all at once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(loop().Post([released] { released.wait(); }));
  std::promise<void> all_done;
  for (int i = 0; i < kWork; ++i) {
    ASSERT_TRUE(loop().Post([&, i] {
      ran.push_back(i);
      if (i == 5) {
        // An event comes, and more work, while the loop is busy.
        ASSERT_EQ(::write(b.get(), "x", 1), 1);
        ASSERT_TRUE(loop().Post([&] {
          ran.push_back(kWork);
          all_done.set_value();
        }));
        ASSERT_TRUE(loop().PostAhead([&] { ran.push_back(kAhead); }));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }));
  }
  release.set_value();
  all_done.get_future().wait();
  // The work posted ahead runs at the next slice, before the backlog it was posted behind.
  auto ahead = std::find(ran.begin(), ran.end(), kAhead);
  ASSERT_NE(ahead, ran.end());
  EXPECT_LT(ahead - ran.begin(), kWork - 1);
  ran.erase(ahead);
  std::vector<int> want(kWork + 1);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(ran, want);
  OnLoop([&](Loop& l) {
    EXPECT_GT(h.seen_after, 5u);
    EXPECT_LT(h.seen_after, size_t{kWork});
    l.Remove(a.get());
  });
}

// A loop on a clock of the test's tells time by it alone: its timers fire once the clock has been
// moved past their due time, not before, however long they wait; and work yielded by a timer
// still runs at the next round while the clock stands still.
TEST_P(LoopTest, TimersFollowTheLoopsOwnClock) {
  testing::ManualClock clock;
  std::unique_ptr<LoopGroup> g;
  ASSERT_TRUE(LoopGroup::Start(1, &g, GetParam(), clock.Fn()).ok());
  Loop& l = g->At(0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    fired.push_back(std::move(what));
    cv.notify_all();
  };
  auto wait_for = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return fired.size() >= n; });
  };
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return fired;
  };
  Timer first, second, yielded;
  Clock::time_point read_on_loop;
  yielded.SetCallback([&] { record("yielded"); });
  first.SetCallback([&] { record("first"); });
  second.SetCallback([&] {
    record("second");
    Loop::Current()->Yield(&yielded);
  });
  g->RunOnEach([&](Loop& on) {
    read_on_loop = on.ReadClock();
    on.Schedule(&first, on.Now() + std::chrono::seconds(10));
    on.Schedule(&second, on.Now() + std::chrono::seconds(20));
  });
  EXPECT_EQ(read_on_loop, clock.Now());
  EXPECT_EQ(l.ReadClock(), clock.Now());
  // The loop is woken, and its timers looked at, twice after each move.
  auto advance = [&](Clock::duration d) {
    clock.Advance(d);
    g->RunOnEach([](Loop&) {});
    g->RunOnEach([](Loop&) {});
  };
  advance(std::chrono::seconds(9));
  EXPECT_EQ(seen(), std::vector<std::string>{});
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(seen(), std::vector<std::string>{"first"});
  advance(std::chrono::seconds(9));
  EXPECT_EQ(seen(), std::vector<std::string>{"first"});
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_for(3));
  EXPECT_EQ(seen(), (std::vector<std::string>{"first", "second", "yielded"}));
  g->RunOnEach([&](Loop& on) {
    for (Timer* t : {&first, &second, &yielded}) on.Cancel(t);
  });
}

INSTANTIATE_TEST_SUITE_P(PollWindow, LoopTest,
                         ::testing::Values(std::chrono::microseconds(0),
                                           std::chrono::microseconds(200)),
                         [](const auto& info) {
                           return info.param.count() == 0 ? std::string("Sleeping")
                                                          : std::string("Polling");
                         });

TEST(LoopGroupTest, StopsAndJoinsEveryLoop) {
  std::unique_ptr<LoopGroup> g;
  ASSERT_TRUE(LoopGroup::Start(4, &g).ok());
  EXPECT_EQ(g->Size(), 4u);
  std::atomic<int> ran{0};
  g->RunOnEach([&](Loop& l) {
    EXPECT_EQ(Loop::Current(), &l);
    ran++;
  });
  EXPECT_EQ(ran.load(), 4);
  g.reset();  // must return
  EXPECT_GE(LoopGroup::DefaultSize(), 1u);
}

}  // namespace
}  // namespace tolvane::loop
