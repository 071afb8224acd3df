// Back-pressure as the hub leaves it to the connection's owner: a forward that leaves its
// recipient congested is noted, once, in the list the operation was handed; presence notices
// are never noted. The hub itself never waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/relay/hub/fake_conn_test.h"
#include "internal/relay/hub/hub.h"

namespace tolvane::relay {
namespace {

constexpr char kHash[] = "backpressure-group-01";
constexpr char kTunnel[] = "0123456789abcdef";  // 16 bytes

using Conns = std::vector<std::shared_ptr<ClientConn>>;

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

Conns Of(const Congested& c) { return Conns(c.conns().begin(), c.conns().end()); }

class BackPressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_->Register(share_.client);
    hub_->Register(use_.client);
    hub_->Register(use2_.client);
    hub_->HandleTextMessage(share_.client, Grant("u"));
    for (Peer* p : {&share_, &use_, &use2_}) p->conn->Take();
  }

  std::unique_ptr<Hub> hub_ = NewHub();
  Peer share_ = NewPeer("s", "share");
  Peer use_ = NewPeer("u", "use");
  Peer use2_ = NewPeer("u2", "use");
};

TEST_F(BackPressureTest, ForwardsNoteCongestedRecipientsOnce) {
  use_.conn->SetCongested(true);
  use2_.conn->SetCongested(true);
  // Frames and a fan-out are written all the same; each recipient is noted once.
  Congested noted;
  hub_->HandleBinaryMessage(share_.client, std::string(kTunnel) + "one", &noted);
  hub_->HandleBinaryMessage(share_.client, std::string(kTunnel) + "two", &noted);
  hub_->HandleTextMessage(share_.client, R"({"type":"device_list"})", &noted);
  EXPECT_EQ(use_.conn->Take().size(), 3u);
  EXPECT_EQ(use2_.conn->Take().size(), 1u);
  Conns got = Of(noted);
  EXPECT_EQ(got.size(), 2u);
  for (const auto& c :
       {std::shared_ptr<ClientConn>(use_.conn), std::shared_ptr<ClientConn>(use2_.conn)}) {
    EXPECT_EQ(std::count(got.begin(), got.end(), c), 1);
  }
  // Another operation's list holds only what it congested.
  Congested other;
  hub_->HandleBinaryMessage(share_.client, std::string(kTunnel) + "three", &other);
  EXPECT_EQ(Of(other), (Conns{use_.conn}));
}

TEST_F(BackPressureTest, NoticesAndUncongestedForwardsAreNotNoted) {
  use_.conn->SetCongested(true);
  share_.conn->SetCongested(true);
  // The notices are queued for the congested members, and nothing is noted.
  Peer joiner = NewPeer("j", "use");
  hub_->Register(joiner.client);
  hub_->Unregister(joiner.client);
  EXPECT_EQ(use_.conn->Take().size(), 2u);
  EXPECT_EQ(share_.conn->Take().size(), 2u);
  // Nor is a forward to a member that is not congested.
  share_.conn->SetCongested(false);
  Congested noted;
  hub_->HandleBinaryMessage(use_.client, std::string(kTunnel) + "back", &noted);
  EXPECT_EQ(share_.conn->Take().size(), 1u);
  EXPECT_TRUE(noted.empty());
}

}  // namespace
}  // namespace tolvane::relay
