// Back-pressure as the hub applies it: a forward that leaves its recipient congested makes the
// sending thread wait in Client::AwaitRecipients, outside every lock; presence notices never do.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "internal/relay/hub/fake_conn_test.h"
#include "internal/relay/hub/hub.h"

namespace tolvane::relay {
namespace {

using namespace std::chrono_literals;

constexpr char kHash[] = "backpressure-group-01";
constexpr char kTunnel[] = "0123456789abcdef";  // 16 bytes

struct Peer {
  std::shared_ptr<Client> client;
  std::shared_ptr<FakeConn> conn;
};

Peer NewPeer(std::string id, std::string mode, std::string hash = kHash) {
  auto conn = std::make_shared<FakeConn>();
  return {std::make_shared<Client>(std::move(id), std::move(hash), std::move(mode), "", conn),
          conn};
}

std::string Grant(std::string_view target) {
  return std::string(R"({"type":"device_granted","target_client":")") + std::string(target) +
         R"(","bus_id":"1-1","tunnel_id":")" + kTunnel + R"("})";
}

class BackPressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_->Register(share_.client);
    hub_->Register(use_.client);
    hub_->HandleTextMessage(share_.client, Grant("u"));
    Client::AwaitRecipients();
    share_.conn->Take();
    use_.conn->Take();
  }

  std::unique_ptr<Hub> hub_ = NewHub();
  Peer share_ = NewPeer("s", "share");
  Peer use_ = NewPeer("u", "use");
};

TEST_F(BackPressureTest, SenderWaitsForACongestedRecipientOutsideTheHubLock) {
  use_.conn->SetCongested(true);
  auto sender = std::async(std::launch::async, [&] {
    hub_->HandleBinaryMessage(share_.client, std::string(kTunnel) + "frame");
    Client::AwaitRecipients();
  });
  ASSERT_TRUE(use_.conn->WaitForWaiter());
  // The frame went out before the wait, and the hub is free meanwhile: another group
  // registers and another member is told, while the sender still waits.
  EXPECT_EQ(use_.conn->Take(), std::vector<Write>{Binary(std::string(kTunnel) + "frame")});
  Peer other = NewPeer("o", "use", "another-group-key-02");
  hub_->Register(other.client);
  Peer late = NewPeer("late", "use");
  hub_->Register(late.client);
  EXPECT_EQ(share_.conn->Take().size(), 1u);
  EXPECT_EQ(sender.wait_for(0ms), std::future_status::timeout);
  use_.conn->SetCongested(false);
  ASSERT_EQ(sender.wait_for(60s), std::future_status::ready);
}

TEST_F(BackPressureTest, PresenceNoticesAndUncongestedForwardsNeverWait) {
  use_.conn->SetCongested(true);
  // The notice is queued for the congested member, and Register returns with nothing to await.
  Peer joiner = NewPeer("j", "use");
  hub_->Register(joiner.client);
  Client::AwaitRecipients();
  EXPECT_EQ(use_.conn->waits(), 0);
  EXPECT_EQ(use_.conn->Take().size(), 1u);
  share_.conn->Take();
  // A forward to a member that is not congested does not wait either.
  hub_->HandleBinaryMessage(use_.client, std::string(kTunnel) + "back");
  Client::AwaitRecipients();
  EXPECT_EQ(share_.conn->waits(), 0);
  EXPECT_EQ(share_.conn->Take().size(), 1u);
}

}  // namespace
}  // namespace tolvane::relay
