// The data path allocates nothing per frame, and a fan-out copies nothing per recipient.
// Counts operator new calls on the calling thread; the sanitizers bring their own allocator,
// so the count is only kept in plain builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/relay/hub/hub.h"

#if !defined(TOLVANE_SANITIZED)
namespace {
thread_local long allocations = 0;
}
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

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

}  // namespace
}  // namespace tolvane::relay
