// The data path allocates nothing per frame, and a fan-out copies nothing per recipient; an
// allocation that fails costs no more than the operation that made it. Counts operator new calls
// on the calling thread, and fails the one asked for; the sanitizers bring their own allocator,
// so the count is only checked in plain builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/relay/hub/hub.h"

namespace {
thread_local long allocations = 0;
// While not negative: how many more allocations of the calling thread succeed before one
// throws std::bad_alloc (just one: the count is then spent).
thread_local long allocations_before_failure = -1;
thread_local bool allocation_failed = false;
}  // namespace
// Not inlined, so that the compiler does not see a block of malloc reach operator delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++allocations;
  if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) {
    allocation_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Every form that takes memory from, or gives it back to, the same heap (a sanitizer's run-time
// tells a block taken by one allocator and given back to another).
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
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

namespace tolvane::relay {
namespace {

class NullConn : public ClientConn {
 public:
  Error WriteText(std::string_view) override { return Error(); }
  Error WriteBinary(std::string_view, websocket::Handover*) override { return Error(); }
  Error WriteBufferedText(std::string_view) override { return Error(); }
  Error WriteText(const SharedPayload&) override { return Error(); }
  Error WriteBufferedText(const SharedPayload&) override { return Error(); }
  Error WritePing() override { return Error(); }
  bool Congested() const override { return false; }
  bool AddDrainWaiter(const std::shared_ptr<DrainWaiter>&) override { return false; }
  void Evict(uint16_t, std::string_view) override {}
};

[[maybe_unused]] std::shared_ptr<Client> NewClient(std::string id, std::string mode) {
  return std::make_shared<Client>(std::move(id), "allocation-test-group", std::move(mode), "",
                                  std::make_shared<NullConn>());
}

TEST(HubAllocationTest, ForwardingAndFanOut) {
#if defined(TOLVANE_SANITIZED)
  GTEST_SKIP() << "allocation counting needs the plain allocator";
#else
  auto hub = NewHub();
  auto s = NewClient("s", "share");
  auto u = NewClient("u", "use");
  hub->Register(s);
  hub->Register(u);
  hub->HandleTextMessage(
      s, R"({"type":"device_granted","target_client":"u","tunnel_id":"0123456789abcdef"})");
  const std::string frame = std::string("0123456789abcdef") + std::string(1000, 'x');
  hub->HandleBinaryMessage(s, frame);

  long before = allocations;
  for (int i = 0; i < 1000; i++) {
    hub->HandleBinaryMessage(s, frame);
    hub->HandleBinaryMessage(u, frame);
  }
  EXPECT_EQ(allocations - before, 0) << "allocations for 2000 forwarded frames";

  // A device list costs the same whether two or twenty members receive it: one copy, shared.
  const std::string list = R"({"type":"device_list","devices":[{"bus_id":"1-1"}]})";
  auto cost = [&] {
    long at = allocations;
    hub->HandleTextMessage(s, list);
    return allocations - at;
  };
  std::vector<std::shared_ptr<Client> > more;
  more.push_back(NewClient("u-second", "use"));
  hub->Register(more.back());
  long two = cost();
  for (int i = 0; i < 18; i++) {
    more.push_back(NewClient(std::string("u") + std::to_string(i), "use"));
    hub->Register(more.back());
  }
  EXPECT_EQ(cost(), two);
#endif
}

// The value of one figure of the metrics, 0 when absent.
double Figure(const std::string& name) {
  const std::string text = metrics::Render();
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return 0;
}

// A departure that runs out of memory at any of its allocations still takes the client out of
// its group, and the group of a last member out of the hub: a group left there would keep a
// key viewing the group key of the freed record, which the next lookup reads.
TEST(HubAllocationTest, ADepartureOutOfMemoryStillLeaves) {
  for (bool deferred : {false, true}) {
    for (long k = 0;; ++k) {
      SCOPED_TRACE(std::string(deferred ? "deferred" : "direct") + " departure, allocation " +
                   std::to_string(k) + " failing");
      HubOptions options;
      if (deferred) options.defer = [](std::function<void()> fn) { fn(); };
      auto hub = NewHub(std::move(options));
      const double groups = Figure("tolvane_groups");
      auto leaving = NewClient("departing-client-with-a-long-id", "share");
      hub->Register(leaving);
      ASSERT_EQ(Figure("tolvane_groups"), groups + 1);

      allocation_failed = false;
      allocations_before_failure = k;
      EXPECT_NO_THROW(hub->Unregister(leaving));
      allocations_before_failure = -1;
      const bool failed = allocation_failed;
      leaving.reset();  // the record goes, its group key with it

      EXPECT_EQ(Figure("tolvane_groups"), groups);
      // The key names no group any more: a newcomer makes one of its own, and it goes with it.
      auto next = NewClient("arriving-client-with-a-long-id", "use");
      hub->Register(next);
      EXPECT_EQ(Figure("tolvane_groups"), groups + 1);
      hub->Unregister(next);
      EXPECT_EQ(Figure("tolvane_groups"), groups);
      if (!failed) break;  // every allocation of the departure has failed once
    }
  }
}

}  // namespace
}  // namespace tolvane::relay
