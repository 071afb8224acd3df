// SendQueue through a socket pair with a small send buffer, so that every Flush stops part way.
#include "internal/websocket/send_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/websocket/budget.h"
#include "internal/websocket/wire_test.h"

// Global allocation for this test program, so that a test can make the n-th allocation of its
// own thread fail, or the next nothrow one (wiretest::FailNextNothrowNew).
namespace {
thread_local int t_fail_in = 0;  // the allocation that fails: 1 is the next; 0 never
thread_local bool t_fail_nothrow = false;
}  // namespace

void tolvane::websocket::wiretest::FailNextNothrowNew(bool fail) { t_fail_nothrow = fail; }

void* operator new(std::size_t n) {
  if (t_fail_in > 0 && --t_fail_in == 0) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (t_fail_nothrow) {
    t_fail_nothrow = false;
    return nullptr;
  }
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Not inlined, so that the compiler does not pair a new expression with free().
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tolvane::websocket {
namespace {

using wiretest::Pattern;

class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    out_.Reset(sv[0]);
    in_.Reset(sv[1]);
    int small = 16 << 10;
    ::setsockopt(out_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    start_total_ = SendQueue::TotalQueued();
  }

  // Whatever the socket holds now.
  void Drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in_.get(), buf, sizeof buf);
      if (n <= 0) {
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << n << " " << errno;
        return;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
  }

  // One Flush and one read of the other end.
  void Step(SendQueue& q) {
    size_t before = q.bytes();
    size_t sent = 0;
    Error err = q.Flush(out_.get(), &sent);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(q.bytes(), before - sent);
    Drain();
  }

  void FlushAll(SendQueue& q) {
    for (int i = 0; !q.empty() && i < 100000; ++i) Step(q);
    ASSERT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
    Drain();
  }

  UniqueFd out_, in_;
  std::string got_;
  size_t start_total_ = 0;
};

struct Part {
  bool shared;
  size_t size;
};

TEST_F(SendQueueTest, CopiesAndSharedReferencesInAnyMixKeepTheirOrder) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Sizes around the chunk and reference thresholds.
  const size_t sizes[] = {0,     1,     100,   4095,  4096,  4097,  16383,
                          16384, 16385, 65535, 65536, 65537, 100000};
  auto pick = [&] { return sizes[rng() % std::size(sizes)] + (rng() % 4 == 0 ? rng() % 50 : 0); };
  std::string want;
  std::vector<std::weak_ptr<const std::string>> shared_seen;
  size_t queued = 0;
  {
    SendQueue q;
    for (int round = 0; round < 300; ++round) {
      auto shared = std::make_shared<const std::string>(Pattern(300000, round));
      shared_seen.push_back(shared);
      std::vector<std::string> copies;  // kept alive only for the Append
      std::vector<struct iovec> iov;
      int parts = 1 + static_cast<int>(rng() % 6);
      copies.reserve(parts);
      size_t total = 0;
      for (int i = 0; i < parts; ++i) {
        size_t n = pick();
        if (rng() % 2) {
          size_t at = rng() % (shared->size() - n + 1);
          iov.push_back({const_cast<char*>(shared->data() + at), n});
        } else {
          copies.push_back(Pattern(n, round * 10 + i));
          iov.push_back({copies.back().data(), n});
        }
        total += n;
      }
      size_t skip = rng() % 3 == 0 ? rng() % (total + 1) : 0;
      std::string flat;
      for (const auto& v : iov) flat.append(static_cast<const char*>(v.iov_base), v.iov_len);
      want += flat.substr(skip);
      SharedBytes ref(shared);
      ASSERT_TRUE(q.Append(iov.data(), static_cast<int>(iov.size()), skip, &ref));
      queued += total - skip;
      // What the queue needs it keeps: the caller's copies and references go now.
      copies.clear();
      ref.owner.reset();
      shared.reset();
      ASSERT_EQ(q.bytes() + got_.size(), want.size());
      EXPECT_EQ(SendQueue::TotalQueued(), start_total_ + q.bytes());
      if (rng() % 3 == 0) Step(q);
    }
    FlushAll(q);
    EXPECT_EQ(SendQueue::TotalQueued(), start_total_);
    ASSERT_EQ(got_.size(), want.size());
    EXPECT_TRUE(got_ == want);
  }
  for (const auto& w : shared_seen) EXPECT_TRUE(w.expired());
}

TEST_F(SendQueueTest, LargeSharedPartsAreHeldByReference) {
  auto shared = std::make_shared<const std::string>(Pattern(200000, 7));
  SendQueue q;
  struct iovec iov[3] = {{const_cast<char*>("head"), 4},
                         {const_cast<char*>(shared->data()), shared->size()},
                         {const_cast<char*>("tail"), 4}};
  SharedBytes ref(shared);
  ASSERT_TRUE(q.Append(iov, 3, 0, &ref));
  ref.owner.reset();
  EXPECT_EQ(shared.use_count(), 2);  // one reference in the queue, no copy
  EXPECT_EQ(q.bytes(), 200008u);
  EXPECT_EQ(q.copied_bytes(), 8u);  // what the queue holds of its own
  FlushAll(q);
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(q.copied_bytes(), 0u);
  EXPECT_TRUE(got_ == "head" + *shared + "tail");
}

TEST_F(SendQueueTest, FailedAllocationAppendsNothing) {
  auto shared = std::make_shared<const std::string>(Pattern(100000, 3));
  SendQueue q;
  // A queue partly sent, whose tail chunk still has room.
  std::string first = Pattern(70000, 1);
  struct iovec one = {first.data(), first.size()};
  ASSERT_TRUE(q.Append(&one, 1, 0, nullptr));
  Step(q);
  ASSERT_FALSE(q.empty());
  std::string want = first;

  std::string a = Pattern(100000, 2), b = Pattern(3000, 4);
  struct iovec iov[4] = {{a.data(), a.size()},
                         {const_cast<char*>(shared->data() + 10), 50000},
                         {b.data(), b.size()},
                         {const_cast<char*>(shared->data()), 20000}};
  SharedBytes ref(shared);
  int failures = 0;
  for (int k = 1;; ++k) {
    const size_t bytes = q.bytes(), total = SendQueue::TotalQueued();
    t_fail_in = k;
    bool ok = q.Append(iov, 4, 0, &ref);
    t_fail_in = 0;
    if (ok) break;
    ++failures;
    EXPECT_EQ(q.bytes(), bytes) << "allocation " << k;
    EXPECT_EQ(SendQueue::TotalQueued(), total) << "allocation " << k;
    EXPECT_EQ(shared.use_count(), 2) << "allocation " << k;  // `shared` and `ref`
    ASSERT_LT(k, 100);
  }
  EXPECT_GE(failures, 3);  // the append needs several chunks: each failure point was tried
  want += a + shared->substr(10, 50000) + b + shared->substr(0, 20000);
  FlushAll(q);
  EXPECT_TRUE(got_ == want);
  EXPECT_EQ(SendQueue::TotalQueued(), start_total_);
}

TEST_F(SendQueueTest, ClearAndDestructionGiveBackTheAccounting) {
  std::string s = Pattern(300000);
  struct iovec iov = {s.data(), s.size()};
  {
    SendQueue q;
    ASSERT_TRUE(q.Append(&iov, 1, 1000, nullptr));
    EXPECT_EQ(q.bytes(), 299000u);
    EXPECT_EQ(SendQueue::TotalQueued(), start_total_ + 299000);
    Step(q);
    q.Clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(SendQueue::TotalQueued(), start_total_);
    ASSERT_TRUE(q.Append(&iov, 1, 0, nullptr));
    Step(q);
    EXPECT_GT(SendQueue::TotalQueued(), start_total_);
  }
  EXPECT_EQ(SendQueue::TotalQueued(), start_total_);
}

// A queue that the socket empties keeps its small last chunk for the next write (no allocation
// then), counted by the budget until Clear; over the budget's limit it keeps none.
TEST_F(SendQueueTest, ADrainedQueueKeepsOneSmallChunkForItsNextWrite) {
  std::string s = Pattern(100, 5);
  struct iovec iov = {s.data(), s.size()};
  {
    MemoryBudget budget(0);
    SendQueue q;
    q.SetBudget(&budget);
    ASSERT_TRUE(q.Append(&iov, 1, 0, nullptr));
    const size_t chunk = budget.Held();
    EXPECT_GE(chunk, s.size());
    FlushAll(q);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(budget.Held(), chunk);  // kept, and counted
    t_fail_in = 1;                    // the next allocation would fail: none is made
    const bool ok = q.Append(&iov, 1, 0, nullptr);
    t_fail_in = 0;
    ASSERT_TRUE(ok);
    EXPECT_EQ(budget.Held(), chunk);
    FlushAll(q);
    EXPECT_TRUE(got_ == s + s);
    q.Clear();
    EXPECT_EQ(budget.Held(), 0u);
  }
  {
    MemoryBudget budget(1);  // over its limit as soon as anything is held
    SendQueue q;
    q.SetBudget(&budget);
    ASSERT_TRUE(q.Append(&iov, 1, 0, nullptr));
    FlushAll(q);
    EXPECT_EQ(budget.Held(), 0u);
  }
  EXPECT_EQ(SendQueue::TotalQueued(), start_total_);
}

// A write of gathered bytes made outside the owner's lock: what is appended meanwhile, in the
// room of the chunk being written or behind it, follows what the write took, whether the write
// took all it was given or part; a Clear meanwhile frees nothing until the write is over.
TEST_F(SendQueueTest, AppendsDuringAGatheredWriteFollowItAndClearWaitsForIt) {
  for (size_t took : {size_t{0}, size_t{100}, size_t{250}}) {
    SCOPED_TRACE(took);
    got_.clear();
    const std::string a = Pattern(250, 1), b = Pattern(40, 2), c = Pattern(100000, 3);
    struct iovec ia = {const_cast<char*>(a.data()), a.size()};
    struct iovec ib = {const_cast<char*>(b.data()), b.size()};
    struct iovec ic = {const_cast<char*>(c.data()), c.size()};
    SendQueue q;
    ASSERT_TRUE(q.Append(&ia, 1, 0, nullptr));
    struct iovec iov[SendQueue::kMaxIov];
    size_t want = 0;
    const int n = q.Gather(iov, SIZE_MAX, &want);
    EXPECT_TRUE(q.sending());
    EXPECT_EQ(want, a.size());
    ASSERT_TRUE(q.Append(&ib, 1, 0, nullptr));  // into the first chunk's room
    ASSERT_TRUE(q.Append(&ic, 1, 0, nullptr));  // into new chunks
    // The write takes `took` of the gathered bytes.
    std::string wrote;
    for (int i = 0; i < n; ++i) wrote.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    ASSERT_EQ(wrote, a);
    got_ = wrote.substr(0, took);
    q.Sent(took);
    EXPECT_FALSE(q.sending());
    EXPECT_EQ(q.bytes(), a.size() + b.size() + c.size() - took);
    FlushAll(q);
    EXPECT_TRUE(got_ == a + b + c);
  }
  const std::string d = Pattern(5000);
  struct iovec id = {const_cast<char*>(d.data()), d.size()};
  SendQueue q;
  ASSERT_TRUE(q.Append(&id, 1, 0, nullptr));
  struct iovec iov[SendQueue::kMaxIov];
  size_t want = 0;
  q.Gather(iov, 1000, &want);
  EXPECT_EQ(want, 1000u);
  q.Clear();
  // The gathered bytes are still there for the write, and still counted.
  EXPECT_EQ(std::string(static_cast<char*>(iov[0].iov_base), 1000), d.substr(0, 1000));
  EXPECT_EQ(SendQueue::TotalQueued(), start_total_ + d.size());
  q.Sent(1000);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(SendQueue::TotalQueued(), start_total_);
}

// head_write_left: the rest of the large write at the head, whatever came before it or is
// appended behind it, and nothing while the head is a small write or one that found no room in
// the record of large writes.
TEST_F(SendQueueTest, TheHeadsLargeWriteIsKnownUntilItHasGone) {
  enum Op { kAppend, kSend, kClear };
  struct Step {
    Op op;
    size_t n;
    size_t left;  // head_write_left() after the step
  };
  constexpr size_t L = SendQueue::kLargeWrite;
  const Step steps[] = {
      {kAppend, 100, 0},          // small
      {kAppend, L + 900, 0},      // large, behind the small one
      {kSend, 60, 0},             // into the small one
      {kSend, 40, L + 900},       // the large one is the head now
      {kSend, 500, L + 400},      //
      {kAppend, L - 1, L + 400},  // small, then four large ones: the record keeps three more
      {kAppend, L, L + 400},
      {kAppend, 2 * L, L + 400},
      {kAppend, 3 * L, L + 400},
      {kAppend, 4 * L, L + 400},  // not recorded
      {kSend, L + 400, 0},        // the small one's turn
      {kSend, L - 1, L},
      {kSend, L - 10, 10},
      {kSend, 10, 2 * L},
      {kSend, 2 * L + 3 * L, 0},  // the unrecorded one
      {kAppend, 2 * L, 0},        // behind it
      {kSend, 4 * L, 2 * L},
      {kClear, 0, 0},
      {kAppend, L, L},  // an empty queue's first write
      {kSend, L, 0},
  };
  std::string bytes = Pattern(8 * L);
  SendQueue q;
  size_t queued = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& st = steps[i];
    if (st.op == kAppend) {
      struct iovec iov = {bytes.data(), st.n};
      ASSERT_TRUE(q.Append(&iov, 1, 0, nullptr));
      queued += st.n;
    } else if (st.op == kSend) {
      struct iovec iov[SendQueue::kMaxIov];
      size_t want = 0;
      q.Gather(iov, st.n, &want);
      ASSERT_EQ(want, st.n);
      q.Sent(st.n);
      queued -= st.n;
    } else {
      q.Clear();
      queued = 0;
    }
    EXPECT_EQ(q.bytes(), queued);
    EXPECT_EQ(q.head_write_left(), st.left);
  }
}

TEST_F(SendQueueTest, SkipCoveringEverythingAppendsNothing) {
  std::string s = "abc";
  struct iovec iov[2] = {{s.data(), 3}, {s.data(), 0}};
  SendQueue q;
  ASSERT_TRUE(q.Append(iov, 2, 3, nullptr));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(SendQueue::TotalQueued(), start_total_);
}

TEST_F(SendQueueTest, FlushToAClosedPeerIsAnError) {
  std::string s = Pattern(1000);
  struct iovec iov = {s.data(), s.size()};
  SendQueue q;
  ASSERT_TRUE(q.Append(&iov, 1, 0, nullptr));
  in_.Reset();
  size_t sent = 1;
  Error err = q.Flush(out_.get(), &sent);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(q.bytes(), 1000u);
}

}  // namespace
}  // namespace tolvane::websocket
