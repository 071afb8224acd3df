#include "internal/bridge/use.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/bridge/naming.h"

namespace tolvane::bridge {
namespace {

// A relay connection that records what the session sends.
class FakeRelay final : public RelayConn {
 public:
  void Start() override {}
  void SendText(std::string text) override { texts.push_back(std::move(text)); }
  void SendFrame(const uint8_t* frame, size_t size, std::shared_ptr<FrameOwner> owner,
                 int slot) override {
    frames.emplace_back(reinterpret_cast<const char*>(frame), size);
    owner->FrameWritten(slot);
  }
  void PauseReading() override { ++pauses; }
  void ResumeReading() override { --pauses; }
  void Close() override {}
  void Abort() override {}
  size_t QueuedBytes() const override { return 0; }

  std::vector<std::string> texts;
  std::vector<std::string> frames;
  int pauses = 0;
};

class UseSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseOptions options;
    options.listen_port = "0";
    options.allow_gid = getgid();  // the test's own user may import, root or not
    session_ = std::make_unique<UseSession>(io_, "me", "Me", options);
    ASSERT_TRUE(session_->Listen().ok());
    session_->Up(relay_);
  }

  void Deliver(const std::string& text) {
    Incoming in;
    ASSERT_TRUE(DecodeIncoming(text, &in).ok()) << text;
    session_->Text(in, text);
  }

  // Runs the io_context until `done` holds (generously bounded).
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  UniqueFd Connect() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(session_->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Reads from `fd` while running the session until `n` bytes came or the peer closed.
  std::string Receive(int fd, size_t n) {
    std::string got;
    bool closed = false;
    RunUntil([&] {
      char buf[4096];
      const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      if (r == 0) closed = true;
      return closed || got.size() >= n;
    });
    return got;
  }

  static std::string ImportRequest(const std::string& busid) {
    usbip::Message m;
    m.code = usbip::kReqImport;
    m.busid = busid;
    std::string out;
    EXPECT_TRUE(usbip::Encode(m, &out).ok());
    return out;
  }

  static std::string List() {
    DeviceList list;
    list.client_id = "sh";
    usbip::Device d;
    d.busid = "1-1";
    d.path = "/sys/x";
    d.busnum = 1;
    d.devnum = 2;
    d.speed = 3;
    d.num_interfaces = 1;
    d.interfaces = {{8, 6, 80}};
    list.devices = {d};
    std::string text;
    EncodeDeviceList(list, kRelayReadLimit, &text);
    return text;
  }

  boost::asio::io_context io_;
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  std::unique_ptr<UseSession> session_;
};

TEST_F(UseSessionTest, ImportTunnelLossAndReleaseAfterRegisteringAgain) {
  Deliver(List());
  const std::string local = LocalBusid("sh", "1-1");

  // A grant never asked for is released at once: the relay recorded it under this bridge.
  Deliver(GrantedMessage("sh", "me", "1-1", "0123456789abcdef", "r99", 65538, 3));
  ASSERT_FALSE(relay_->texts.empty());
  EXPECT_EQ(relay_->texts.back(), ReleaseDeviceMessage("sh", "1-1"));

  // An unknown local busid is refused without asking anyone.
  UniqueFd none = Connect();
  const std::string nope = ImportRequest("nosuch");
  ASSERT_EQ(send(none.get(), nope.data(), nope.size(), 0), static_cast<ssize_t>(nope.size()));
  EXPECT_EQ(Receive(none.get(), 8).substr(4, 4), std::string("\0\0\0\4", 4));

  UniqueFd client = Connect();
  const std::string request = ImportRequest(local) + "URB";  // the stream may follow at once
  ASSERT_EQ(send(client.get(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  std::string request_id;
  ASSERT_TRUE(RunUntil([&] {
    Incoming in;
    return !relay_->texts.empty() && DecodeIncoming(relay_->texts.back(), &in).ok() &&
           in.type == "request_device" && (request_id = in.request_id, true);
  }));
  EXPECT_EQ(relay_->texts.back(), RequestDeviceMessage("sh", "1-1", request_id));

  const std::string tunnel = "fedcba9876543210";
  Deliver(GrantedMessage("sh", "me", "1-1", tunnel, request_id, (7u << 16) | 9u, 2));
  const std::string reply = Receive(client.get(), 8 + usbip::kDeviceSize);
  usbip::Decoder decoder(usbip::Side::kReplies);
  ASSERT_EQ(decoder.Feed(reply), reply.size());
  ASSERT_EQ(decoder.state(), usbip::Decoder::State::kDone);
  EXPECT_EQ(decoder.message().status, usbip::kStatusOk);
  EXPECT_EQ(decoder.message().device.busid, local);
  EXPECT_EQ(decoder.message().device.busnum, 7u);
  EXPECT_EQ(decoder.message().device.devnum, 9u);
  EXPECT_EQ(decoder.message().device.speed, 2u);
  EXPECT_EQ(decoder.message().device.device_class, 0u);

  // Bytes both ways, with the tunnel id in front towards the relay.
  ASSERT_TRUE(RunUntil([&] { return !relay_->frames.empty(); }));
  EXPECT_EQ(relay_->frames[0], tunnel + "URB");
  session_->Frame(tunnel + "RET");
  EXPECT_EQ(Receive(client.get(), 3), "RET");
  session_->Frame("0000000000000000lost");  // an unknown tunnel: dropped

  // The connection is lost: the local socket closes; after registering again the bridge
  // releases the tunnel that the relay may still hold under its id.
  session_->Down("relay connection lost");
  EXPECT_EQ(Receive(client.get(), 1), "");
  auto again = std::make_shared<FakeRelay>();
  session_->Up(again);
  ASSERT_EQ(again->texts.size(), 1u);
  EXPECT_EQ(again->texts[0], ReleaseDeviceMessage("sh", "1-1"));
  EXPECT_EQ(relay_->pauses, 0);
}

TEST_F(UseSessionTest, DenialAndSharerLeavingAnswerTheImport) {
  Deliver(List());
  const std::string local = LocalBusid("sh", "1-1");
  for (int round = 0; round < 2; ++round) {
    UniqueFd client = Connect();
    const std::string request = ImportRequest(local);
    ASSERT_EQ(send(client.get(), request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    std::string request_id;
    relay_->texts.clear();
    ASSERT_TRUE(RunUntil([&] {
      Incoming in;
      return !relay_->texts.empty() && DecodeIncoming(relay_->texts.back(), &in).ok() &&
             (request_id = in.request_id, true);
    }));
    if (round == 0) {
      Deliver(DeniedMessage("sh", "me", "1-1", request_id, usbip::kStatusDevBusy, "busy"));
      EXPECT_EQ(Receive(client.get(), 9), std::string("\x01\x11\0\x03\0\0\0\x02", 8));
    } else {
      Deliver(R"({"type":"client_left","client_id":"sh"})");
      EXPECT_EQ(Receive(client.get(), 9), std::string("\x01\x11\0\x03\0\0\0\x04", 8));
    }
  }
}

TEST_F(UseSessionTest, AnImportCutOffByTheLossIsReleasedAfterRegisteringAgain) {
  Deliver(List());
  UniqueFd client = Connect();
  const std::string request = ImportRequest(LocalBusid("sh", "1-1"));
  ASSERT_EQ(send(client.get(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(RunUntil([&] { return !relay_->texts.empty(); }));
  // The grant may be recorded in the relay and lost on the way: the import fails with status 5
  // and, once registered again, the bridge releases what the relay may hold.
  session_->Down("relay connection lost");
  EXPECT_EQ(Receive(client.get(), 9), std::string("\x01\x11\0\x03\0\0\0\x05", 8));
  auto again = std::make_shared<FakeRelay>();
  session_->Up(again);
  ASSERT_EQ(again->texts.size(), 1u);
  EXPECT_EQ(again->texts[0], ReleaseDeviceMessage("sh", "1-1"));
}

}  // namespace
}  // namespace tolvane::bridge
