// The hub tests' fixture (hub_test.cpp: groups, presence, bounds and locks; messages_test.cpp:
// signalling and tunnel frames): a hub over fake connections, with a clock and a deferred-work
// queue that the tests drive, the log lines it wrote, and the byte strings of the messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.h"
#include "internal/metrics/metrics.h"
#include "internal/relay/hub/fake_conn_test.h"
#include "internal/relay/hub/hub.h"

namespace tolvane::relay {
namespace hubtest {

using namespace std::chrono_literals;

inline constexpr char kHashA[] = "group-key-alpha-0001";
inline constexpr char kHashB[] = "group-key-bravo-0002";
inline constexpr char kHashC[] = "group-key-charlie-03";
inline constexpr char kTunnel[] = "0123456789abcdef";  // 16 bytes
inline constexpr char kTunnel2[] = "fedcba9876543210";

inline std::string Grant(std::string_view target, std::string_view bus, std::string_view tunnel) {
  return std::string(R"({"type":"device_granted","target_client":")") + std::string(target) +
         R"(","bus_id":")" + std::string(bus) + R"(","tunnel_id":")" + std::string(tunnel) +
         R"(","request_id":"r1","dev_id":7,"speed":3})";
}
inline std::string Release(std::string_view target, std::string_view bus) {
  return std::string(R"({"type":"release_device","target_client":")") + std::string(target) +
         R"(","bus_id":")" + std::string(bus) + R"("})";
}
inline std::string RelayedRelease(std::string_view bus, std::string_view from,
                                  std::string_view target) {
  return std::string(R"({"bus_id":")") + std::string(bus) + R"(","from_client":")" +
         std::string(from) + R"(","target_client":")" + std::string(target) +
         R"(","type":"release_device"})" + "\n";
}
inline std::string Joined(std::string_view id, std::string_view mode, std::string_view name) {
  return std::string(R"({"type":"client_joined","client_id":")") + std::string(id) +
         R"(","mode":")" + std::string(mode) + R"(","name":")" + std::string(name) + "\"}\n";
}
inline std::string Left(std::string_view id) {
  return std::string(R"({"type":"client_left","client_id":")") + std::string(id) + "\"}\n";
}

// The message part of a log line: from "[hub] " (or "[relay] ") on, without the line feed.
inline std::string Message(std::string_view line) {
  size_t at = line.find("[hub] ");
  if (at == std::string_view::npos) at = line.find("[relay] ");
  if (at == std::string_view::npos) return std::string(line);
  line.remove_prefix(at);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

struct Peer {
  std::shared_ptr<Client> client;
  std::shared_ptr<FakeConn> conn;
};

using Writes = std::map<std::string, std::vector<Write>>;

// The hub's figures in the metrics (series name with labels -> value).
inline std::map<std::string, double> HubFigures() {
  std::map<std::string, double> out;
  std::string text = metrics::Render();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

}  // namespace hubtest

using namespace hubtest;

// A friend of Hub, for the count of tunnel records examined.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(log_mu_);
      logs_.push_back(Message(line));
    });
  }
  void TearDown() override { log::SetSink(nullptr); }

  // A fresh hub with no peers.
  void Reset() {
    peers_.clear();
    hub_ = MakeHub();
  }
  // A hub on the test's clock.
  std::unique_ptr<Hub> MakeHub() {
    HubOptions options;
    options.clock = [this] { return std::chrono::steady_clock::time_point(now_.load()); };
    return NewHub(std::move(options));
  }
  // The tunnel records that the hub's grants, releases and departures have examined so far.
  uint64_t Visits() const { return hub_->tunnel_visits_.load(); }
  void Advance(std::chrono::milliseconds d) { now_ = now_.load() + d; }
  // A fresh hub, with no peers, whose group changes are handed on after every change, to a
  // queue that RunDeferred works off.
  void UseDeferringHub() {
    HubOptions options;
    options.defer = [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> l(deferred_mu_);
      deferred_.push_back(std::move(fn));
    };
    options.departure_slice = std::chrono::nanoseconds(0);
    peers_.clear();
    hub_ = NewHub(std::move(options));
  }
  // Runs what was handed on, and what that hands on, in order; returns how many ran.
  size_t RunDeferred() {
    size_t n = 0;
    for (;; n++) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(deferred_mu_);
        if (deferred_.empty()) return n;
        fn = std::move(deferred_.front());
        deferred_.pop_front();
      }
      fn();
    }
  }

  Peer MakePeer(std::string id, std::string hash, std::string mode, std::string name = "") {
    auto conn = std::make_shared<FakeConn>();
    return {std::make_shared<Client>(std::move(id), std::move(hash), std::move(mode),
                                     std::move(name), conn),
            conn};
  }
  // Creates and registers a peer known to the test as `label`.
  Peer& Add(const std::string& label, std::string id, std::string hash, std::string mode,
            std::string name = "") {
    Peer p = MakePeer(std::move(id), std::move(hash), std::move(mode), std::move(name));
    hub_->Register(p.client);
    return peers_[label] = p;
  }
  Peer& P(const std::string& label) {
    auto it = peers_.find(label);
    EXPECT_NE(it, peers_.end()) << label;
    return it->second;
  }
  void SendText(const std::string& label, std::string_view data) {
    hub_->HandleTextMessage(P(label).client, data);
  }
  void SendFrame(const std::string& label, std::string_view data) {
    hub_->HandleBinaryMessage(P(label).client, data);
  }

  // Forgets every write and log line so far.
  void Settle() {
    for (auto& [label, p] : peers_) p.conn->Take();
    TakeLogs();
  }
  std::vector<std::string> TakeLogs() {
    std::lock_guard<std::mutex> l(log_mu_);
    std::vector<std::string> out;
    out.swap(logs_);
    return out;
  }
  // Every known peer got exactly the writes in `want` since the last check; the others none.
  void ExpectWrites(const Writes& want) {
    for (const auto& [label, v] : want) EXPECT_TRUE(peers_.count(label)) << label;
    for (auto& [label, p] : peers_) {
      auto it = want.find(label);
      EXPECT_EQ(p.conn->Take(), it == want.end() ? std::vector<Write>{} : it->second)
          << "writes to " << label;
    }
  }
  // The log lines since the last check; a wanted line ending in '*' is a prefix.
  void ExpectLogs(const std::vector<std::string>& want) {
    std::vector<std::string> got = TakeLogs();
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); i++) {
      if (!want[i].empty() && want[i].back() == '*') {
        std::string prefix = want[i].substr(0, want[i].size() - 1);
        EXPECT_EQ(got[i].substr(0, prefix.size()), prefix);
        EXPECT_GT(got[i].size(), prefix.size()) << got[i];
      } else {
        EXPECT_EQ(got[i], want[i]);
      }
    }
  }

  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
  std::mutex deferred_mu_;
  std::deque<std::function<void()>> deferred_;
  std::unique_ptr<Hub> hub_ = MakeHub();
  std::map<std::string, Peer> peers_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

}  // namespace tolvane::relay
