// End-to-end tests of the metrics listener, through the real relay binary started with
// RELAY_METRICS_ADDR=127.0.0.1:0: what it serves (and refuses), and a scripted scenario after
// which every figure that the scenario touches is checked against what it did: refused
// handshakes and registrations, joins in two groups, a replaced client, signalling, a grant, a
// grant not stored, frames both ways and dropped ones, a release, a reader that stops reading
// and is dropped for its write time-out, and a client that closes.
//
// The scenario takes about 12 s, most of it the 10 s the stuck reader is given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

using Ms = std::chrono::milliseconds;

constexpr size_t kBigFrame = 1048576;
constexpr int kSmallReceiveBuffer = 16384;

// Series name with labels -> value, from a text exposition.
using Figures = std::map<std::string, double>;

// The figure of `name`, or -1 when the scrape does not have it.
double Get(const Figures& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? -1 : it->second;
}

Figures Parse(const std::string& text) {
  Figures out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayConfig config;
    config.env = {"RELAY_METRICS_ADDR=127.0.0.1:0"};
    Error err;
    relay_ = StartRelayOnFreePort(std::move(config), &err);
    ASSERT_NE(relay_, nullptr) << err.text();
    const std::string prefix = "[relay] metrics listening on 127.0.0.1:";
    auto line = relay_->WaitForLine(prefix, 20s);
    ASSERT_TRUE(line.has_value()) << relay_->StderrText();
    metrics_port_ = std::atoi(line->substr(line->find(prefix) + prefix.size()).c_str());
    ASSERT_GT(metrics_port_, 0);
  }
  void TearDown() override {
    if (relay_ == nullptr) return;
    std::string err = relay_->StderrText();
    for (const char* marker : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(err.find(marker), std::string::npos) << "relay reported a fault:\n" << err;
    }
  }

  // One request on a connection of its own; nullopt when no reply came.
  static std::optional<HttpResponse> Request(int port, const std::string& method,
                                             const std::string& path) {
    auto c = RawClient::Connect("127.0.0.1", port);
    if (!c) return std::nullopt;
    if (!c->SendRaw(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      return std::nullopt;
    }
    return c->ReadHttpResponse(20s);
  }

  std::string ScrapeText() {
    auto r = Request(metrics_port_, "GET", "/metrics");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "scrape failed";
      return "";
    }
    return r->body;
  }
  Figures Scrape() { return Parse(ScrapeText()); }

  // Scrapes until `done` holds for the figures (gauges of connections that close after the
  // client sees its end), and returns the last scrape.
  Figures ScrapeUntil(const std::function<bool(const Figures&)>& done) {
    Figures f;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      f = Scrape();
      if (done(f)) break;
      std::this_thread::sleep_for(Ms(20));
    }
    return f;
  }

  std::unique_ptr<RawClient> Open(int receive_buffer = 0) {
    auto c =
        RawClient::Connect("127.0.0.1", relay_->port(), RawClient::kDefaultTimeout, receive_buffer);
    if (!c || !c->Handshake()) {
      ADD_FAILURE() << "connect or handshake failed";
      return nullptr;
    }
    return c;
  }

  std::unique_ptr<RawClient> Join(const std::string& hash, const std::string& id,
                                  const std::string& mode, int receive_buffer = 0) {
    size_t from = relay_->Lines().size();
    auto c = Open(receive_buffer);
    if (!c) return nullptr;
    EXPECT_TRUE(c->SendText("{\"type\":\"register\",\"hash\":\"" + hash + "\",\"mode\":\"" + mode +
                            "\",\"client_id\":\"" + id + "\",\"name\":\"\"}"));
    EXPECT_TRUE(relay_->WaitForLine("[hub] client registered: id=" + id + " ", 20s, from))
        << "no registration line for " << id;
    return c;
  }

  // The next message's payload; "" with a failure when none arrives.
  static std::string Next(RawClient& c) {
    auto m = c.ReadMessage(20s);
    if (!m) {
      ADD_FAILURE() << "no message arrived";
      return "";
    }
    return m->data;
  }

  // A "ping" answered by its "pong": everything `c` sent before has been handled.
  bool Barrier(RawClient& c) {
    pings_++;
    if (!c.SendText("{\"type\":\"ping\"}")) return false;
    auto m = c.ReadMessage(20s);
    return m && m->data == "{\"type\":\"pong\"}\n";
  }

  std::unique_ptr<RelayProcess> relay_;
  int metrics_port_ = 0;
  int pings_ = 0;  // "ping" messages the test sent
};

TEST_F(MetricsE2E, ServesOnlyGetMetrics) {
  auto ok = Request(metrics_port_, "GET", "/metrics");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(ok->body.find("# TYPE tolvane_connections gauge\n"), std::string::npos);
  EXPECT_NE(ok->body.find("\ntolvane_build_info{version=\""), std::string::npos);
  for (const auto& [method, path, status] :
       std::vector<std::tuple<std::string, std::string, int>>{{"GET", "/", 404},
                                                              {"GET", "/health", 404},
                                                              {"GET", "/ws", 404},
                                                              {"GET", "/metrics/x", 404},
                                                              {"POST", "/metrics", 405},
                                                              {"PUT", "/metrics", 405},
                                                              {"DELETE", "/metrics", 405}}) {
    SCOPED_TRACE(method + " " + path);
    auto r = Request(metrics_port_, method, path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, status);
  }
  // The metrics listener's own requests are not counted among the main port's.
  Figures f = Scrape();
  for (const auto& [name, value] : f) {
    EXPECT_FALSE(name.starts_with("tolvane_http_requests_total")) << name << " " << value;
  }
}

TEST_F(MetricsE2E, EveryFigureFollowsTheScenario) {
  const std::string a = "metrics-group-a-0123456789abcdef", c = "metrics-group-c-0123456789abcdef";
  const std::string tid = "tunnel-a-0000001", ctid = "tunnel-c-0000001";
  const std::string gtid = "tunnel-a-ghost01";

  // The start-up check's connection may still be open.
  Figures before = ScrapeUntil(
      [](const Figures& f) { return Get(f, "tolvane_connections{state=\"http\"}") == 0; });
  for (const auto& [name, value] : before) {
    if (name.starts_with("tolvane_") && !name.starts_with("tolvane_build_info") &&
        !name.starts_with("tolvane_memory_budget_limit_bytes")) {
      EXPECT_EQ(value, 0) << name;
    }
  }

  // HTTP: health, an unknown path, a refused handshake (no "upgrade" in Connection).
  ASSERT_EQ(Request(relay_->port(), "GET", "/health")->status, 200);
  ASSERT_EQ(Request(relay_->port(), "GET", "/nowhere")->status, 404);
  ASSERT_EQ(Request(relay_->port(), "GET", "/ws")->status, 400);

  // Refused registrations: not JSON, then a registration without its fields.
  for (const char* first : {"not json", "{\"type\":\"register\"}"}) {
    auto r = Open();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->SendText(first));
    EXPECT_NE(Next(*r).find("\"type\":\"error\""), std::string::npos);
    EXPECT_TRUE(r->WaitForEof(20s));
  }

  // Joins: S, U, S2 in group a; CS, CU (a reader with a small window) in group c.
  auto s = Join(a, "S", "share");
  auto u = Join(a, "U", "use");
  EXPECT_NE(Next(*s).find("\"client_joined\""), std::string::npos);
  auto s2 = Join(a, "S2", "share");
  EXPECT_NE(Next(*s).find("\"client_joined\""), std::string::npos);
  EXPECT_NE(Next(*u).find("\"client_joined\""), std::string::npos);
  auto cs = Join(c, "CS", "share");
  auto cu = Join(c, "CU", "use", kSmallReceiveBuffer);
  EXPECT_NE(Next(*cs).find("\"client_joined\""), std::string::npos);
  ASSERT_TRUE(s && u && s2 && cs && cu);

  // S is replaced by a newer connection under its ID; the old one is ended.
  auto s_new = Join(a, "S", "share");
  ASSERT_NE(s_new, nullptr);
  EXPECT_TRUE(s->WaitForEof(20s));
  EXPECT_NE(Next(*u).find("\"client_joined\""), std::string::npos);
  EXPECT_NE(Next(*s2).find("\"client_joined\""), std::string::npos);
  s = std::move(s_new);

  // Signalling, a grant, and a second grant under the same tunnel id from another client.
  ASSERT_TRUE(s->SendText("{\"type\":\"device_list\",\"devices\":[]}"));
  EXPECT_NE(Next(*u).find("\"device_list\""), std::string::npos);
  ASSERT_TRUE(u->SendText(
      "{\"type\":\"request_device\",\"bus_id\":\"1-1\",\"request_id\":\"r1\",\"target_client\":"
      "\"S\"}"));
  EXPECT_NE(Next(*s).find("\"request_device\""), std::string::npos);
  const std::string grant =
      "{\"type\":\"device_granted\",\"target_client\":\"U\",\"bus_id\":"
      "\"1-1\",\"tunnel_id\":\"" +
      tid + "\"}";
  ASSERT_TRUE(s->SendText(grant));
  EXPECT_EQ(Next(*u), grant);
  ASSERT_TRUE(s2->SendText(grant));
  EXPECT_EQ(Next(*u), grant);
  EXPECT_TRUE(relay_->WaitForLine("[hub] tunnel not stored: " + tid, 20s));

  // Frames: three of 100 bytes one way, two of 50 the other; then two that go nowhere.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s->SendBinary(tid + std::string(84, 'x')));
    EXPECT_EQ(Next(*u).size(), 100u);
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(u->SendBinary(tid + std::string(34, 'y')));
    EXPECT_EQ(Next(*s).size(), 50u);
  }
  ASSERT_TRUE(u->SendBinary("unknown-tunnel-x" + std::string(10, 'z')));
  ASSERT_TRUE(u->SendBinary("short"));
  // A tunnel to a client that is not in the group: its frames find no other end.
  ASSERT_TRUE(
      s->SendText("{\"type\":\"device_granted\",\"target_client\":\"Ghost\",\"bus_id\":"
                  "\"1-2\",\"tunnel_id\":\"" +
                  gtid + "\"}"));
  ASSERT_TRUE(s->SendBinary(gtid + "to nobody"));
  ASSERT_TRUE(Barrier(*s));
  // An unknown type and a message that is not JSON.
  ASSERT_TRUE(u->SendText("{\"type\":\"no_such_type\"}"));
  ASSERT_TRUE(u->SendText("{"));
  ASSERT_TRUE(Barrier(*u));

  // The release removes the tunnel.
  ASSERT_TRUE(
      u->SendText("{\"type\":\"release_device\",\"bus_id\":\"1-1\",\"target_client\":\"S\"}"));
  EXPECT_NE(Next(*s).find("\"release_device\""), std::string::npos);
  EXPECT_TRUE(relay_->WaitForLine("[hub] tunnel closed: " + tid, 20s));

  // A reader that stops reading: CS sends 8 frames of 1 MiB to CU, which reads none; after the
  // write time-out CU is dropped with its tunnel, and what CS sent after that finds no tunnel.
  const std::string cgrant =
      "{\"type\":\"device_granted\",\"target_client\":\"CU\",\"bus_id\":"
      "\"2-1\",\"tunnel_id\":\"" +
      ctid + "\"}";
  ASSERT_TRUE(cs->SendText(cgrant));
  EXPECT_TRUE(relay_->WaitForLine("[hub] tunnel created: " + ctid, 20s));
  std::thread sender([&] {
    for (int i = 0; i < 8; ++i) {
      if (!cs->SendRaw(cs->EncodeFrame(kOpBinary, ctid + std::string(kBigFrame - 16, 'b')),
                       Ms(60000))) {
        ADD_FAILURE() << "frame " << i << " could not be sent";
        return;
      }
    }
  });
  Figures congested =
      ScrapeUntil([](const Figures& f) { return Get(f, "tolvane_congested_connections") == 1; });
  EXPECT_EQ(Get(congested, "tolvane_congested_connections"), 1);
  // Congested: more than 1 MiB was queued, and not yet below 512 KiB.
  EXPECT_GT(Get(congested, "tolvane_send_queue_bytes"), 524288);
  EXPECT_TRUE(relay_->WaitForLine("[relay] dropping CU: websocket: write timed out", 30s));
  sender.join();
  EXPECT_EQ(Next(*cs), "{\"type\":\"client_left\",\"client_id\":\"CU\"}\n");
  ASSERT_TRUE(Barrier(*cs));

  // U closes.
  ASSERT_TRUE(u->SendClose(1000));
  EXPECT_TRUE(u->WaitForEof(20s));
  EXPECT_EQ(Next(*s), "{\"type\":\"client_left\",\"client_id\":\"U\"}\n");
  EXPECT_EQ(Next(*s2), "{\"type\":\"client_left\",\"client_id\":\"U\"}\n");

  Figures f = ScrapeUntil([](const Figures& f) {
    return Get(f, "tolvane_connections{state=\"http\"}") == 0 &&
           Get(f, "tolvane_connections{state=\"awaiting_registration\"}") == 0 &&
           Get(f, "tolvane_connections{state=\"registered\"}") == 3 &&
           // a notice queued for another loop to send has left
           Get(f, "tolvane_send_queue_bytes") == 0;
  });
  const double forwarded = Get(f, "tolvane_tunnel_frames_forwarded_total");
  const double reached_cu = forwarded - 5;  // frames of CS that CU's queue took
  EXPECT_GE(reached_cu, 1);
  EXPECT_LE(reached_cu, 8);
  const std::map<std::string, double> want = {
      {"tolvane_connections{state=\"http\"}", 0},
      {"tolvane_connections{state=\"awaiting_registration\"}", 0},
      {"tolvane_connections{state=\"registered\"}", 3},  // S (new), S2, CS
      {"tolvane_clients{mode=\"share\"}", 3},
      {"tolvane_clients{mode=\"use\"}", 0},
      {"tolvane_groups", 2},
      {"tolvane_tunnels", 1},  // the one to Ghost
      {"tolvane_send_queue_bytes", 0},
      {"tolvane_congested_connections", 0},
      {"tolvane_registrations_total{outcome=\"ok\"}", 6},
      {"tolvane_registrations_total{outcome=\"invalid_registration\"}", 1},
      {"tolvane_registrations_total{outcome=\"missing_fields\"}", 1},
      {"tolvane_unregistrations_total", 2},  // CU, U (the replaced S leaves no trace in the hub)
      {"tolvane_text_messages_total{type=\"ping\"}", pings_},
      {"tolvane_text_messages_total{type=\"device_list\"}", 1},
      {"tolvane_text_messages_total{type=\"request_device\"}", 1},
      {"tolvane_text_messages_total{type=\"device_granted\"}", 4},
      {"tolvane_text_messages_total{type=\"device_denied\"}", 0},
      {"tolvane_text_messages_total{type=\"release_device\"}", 1},
      {"tolvane_text_messages_total{type=\"device_released\"}", 0},
      {"tolvane_text_messages_total{type=\"unknown\"}", 1},
      {"tolvane_text_messages_total{type=\"invalid\"}", 1},
      {"tolvane_tunnel_bytes_forwarded_total", 400 + reached_cu * kBigFrame},
      {"tolvane_grants_not_stored_total{reason=\"tunnel_id_in_use\"}", 1},
      {"tolvane_grants_not_stored_total{reason=\"tunnel_limit\"}", 0},
      {"tolvane_grants_not_stored_total{reason=\"byte_limit\"}", 0},
      {"tolvane_connections_ended_total{reason=\"registration_refused\"}", 2},
      {"tolvane_connections_ended_total{reason=\"replaced\"}", 1},
      {"tolvane_connections_ended_total{reason=\"write_timeout\"}", 1},
      {"tolvane_connections_ended_total{reason=\"closed_by_client\"}", 1},
      {"tolvane_connections_ended_total{reason=\"read_timeout\"}", 0},
      {"tolvane_connections_ended_total{reason=\"slow_consumer\"}", 0},
      {"tolvane_connections_ended_total{reason=\"queue_limit\"}", 0},
      {"tolvane_connections_ended_total{reason=\"protocol_error\"}", 0},
      {"tolvane_upgrade_refusals_total{reason=\"connection_header\"}", 1},
      {"tolvane_upgrade_refusals_total{reason=\"upgrade_header\"}", 0},
      {"tolvane_pings_sent_total", 0},  // the keep-alive period is 30 s
      {"tolvane_http_requests_total{path=\"health\",code=\"200\"}", 1},
      {"tolvane_http_requests_total{path=\"other\",code=\"404\"}", 1},
      {"tolvane_http_requests_total{path=\"ws\",code=\"400\"}", 1},
      {"tolvane_http_requests_total{path=\"ws\",code=\"101\"}", 8},
      {"tolvane_build_info{version=\"" TOLVANE_VERSION "\"}", 1},
  };
  // CS's frames after CU's drop: CS reads again once CU's queue is dropped, a moment before
  // CU's departure removes the tunnel, so each finds either no other end or no tunnel; the
  // frames dropped are counted exactly either way, and the one to nobody before is the other
  // end's.
  const double no_tunnel = Get(f, "tolvane_tunnel_frames_dropped_total{reason=\"no_tunnel\"}");
  const double gone = Get(f, "tolvane_tunnel_frames_dropped_total{reason=\"other_end_gone\"}");
  EXPECT_EQ(no_tunnel + gone, 2 + (8 - reached_cu) + 1);
  EXPECT_GE(no_tunnel, 2);
  EXPECT_GE(gone, 1);
  for (const auto& [name, value] : want) {
    auto it = f.find(name);
    if (it == f.end()) {
      ADD_FAILURE() << "missing: " << name;
      continue;
    }
    EXPECT_EQ(it->second, value) << name;
  }
  // Nothing else counted a request.
  for (const auto& [name, value] : f) {
    if (name.starts_with("tolvane_http_requests_total")) {
      EXPECT_TRUE(want.contains(name)) << name << " " << value;
    }
  }
  EXPECT_GT(Get(f, "process_start_time_seconds"), 1.6e9);
  EXPECT_GT(Get(f, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Get(f, "process_open_fds"), 3);
  EXPECT_GT(Get(f, "process_max_fds"), Get(f, "process_open_fds"));
  EXPECT_GT(Get(f, "process_threads"), 1);
}

// Without the setting there is no second listener.
TEST(MetricsOffE2E, NoSecondListener) {
  Error err;
  auto relay = StartRelayOnFreePort({}, &err);
  ASSERT_NE(relay, nullptr) << err.text();
  EXPECT_EQ(relay->ListeningPorts(), std::vector<int>{relay->port()});
  for (const std::string& line : relay->Lines()) {
    EXPECT_EQ(line.find("metrics"), std::string::npos) << line;
  }
}

// A metrics address that cannot be listened on ends the relay at start-up.
TEST(MetricsOffE2E, ListenFailureEndsTheRelay) {
  Error err;
  std::unique_ptr<RelayProcess> relay = RelayProcess::Start(
      RelayConfig{.args = {"-addr", "127.0.0.1", "-port", "0", "-metrics-addr", "256.0.0.1:1"}},
      &err);
  ASSERT_NE(relay, nullptr) << err.text();
  auto status = relay->WaitForExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << relay->StderrText();
  std::vector<std::string> lines = relay->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(LogMessage(lines.back()).find("server error: "), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace tolvane::testing
