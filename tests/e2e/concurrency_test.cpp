// End-to-end concurrency test of the real relay binary: clients of several groups signal at
// once (device lists, requests and denials, grants, released notices, pings, frames through
// tunnels) while other clients keep joining and leaving. Checks that nothing is lost or
// reordered for the members that stay, and that the relay is still healthy afterwards. Built
// with the thread sanitizer, the relay binary reports its own races on standard error, which
// the test reads.
//
// Sizes are small on purpose: the test must finish in seconds on a loaded 2-core machine
// under the sanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

constexpr int kGroups = 3;
constexpr int kUsers = 3;  // using members per group, besides one sharing member
constexpr int kChurners = 3;
constexpr int kCycles = 10;    // join/leave cycles per churner
constexpr int kLists = 20;     // device lists per sharing member
constexpr int kRequests = 10;  // requests per using member
constexpr int kPings = 10;     // pings per staying member
constexpr int kFrames = 200;   // frames per streaming tunnel
constexpr auto kRunTime = std::chrono::seconds(180);

// The string value of `key` in a message the relay wrote or passed on ("" if absent). Values
// in this test never hold quotation marks or escapes.
std::string Field(const std::string& msg, const std::string& key) {
  std::string needle = "\"" + key + "\":\"";
  size_t at = msg.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  size_t end = msg.find('"', at);
  return end == std::string::npos ? "" : msg.substr(at, end - at);
}

std::string Payload(int seq) {
  std::string p(200 + seq % 64, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 31 + seq);
  return std::to_string(seq) + ":" + p;
}

// A presence notice as one member saw it, or a change as the hub logged it.
struct Event {
  bool joined;
  std::string id;
  bool operator==(const Event&) const = default;
};

// One member that stays registered for the whole run, driven by a thread of its own.
struct Member {
  int group = 0;
  int index = 0;  // 0: the sharing member; 1..kUsers: using members
  std::string id, mode, share_id;
  std::unique_ptr<RawClient> c;

  // What it sends.
  std::vector<std::pair<uint8_t, std::string>> plan;  // opcode, payload
  std::string tunnel;                                 // receives frames on it when set
  int frames_expected = 0;

  // What it saw.
  std::vector<Event> notices;  // churners' joins and departures, in arrival order
  int pongs = 0, lists = 0, denials = 0, requests = 0, frames = 0;
  std::map<std::string, int> next_request;  // per requester, the next request number
  std::vector<std::string> errors;

  bool Done(size_t churn_events) const {
    if (pongs < kPings || notices.size() < churn_events) return false;
    if (frames < frames_expected) return false;
    if (index == 0) return requests >= kUsers * kRequests;
    return lists >= kLists && denials >= kRequests;
  }
};

class ConcurrencyE2E : public RelayTest {};

TEST_F(ConcurrencyE2E, SignallingAndForwardingWhileClientsJoinAndLeave) {
  std::vector<std::string> hashes;
  for (int g = 0; g < kGroups; ++g) hashes.push_back(UniqueKey());
  auto churn_id = [](int t, int k) { return "C" + std::to_string(t) + "." + std::to_string(k); };
  auto churn_group = [](int t, int k) { return (t + k) % kGroups; };
  std::vector<size_t> churn_events(kGroups, 0);
  for (int t = 0; t < kChurners; ++t) {
    for (int k = 0; k < kCycles; ++k) churn_events[churn_group(t, k)] += 2;
  }

  // The staying members: joined one after another, their join notices read.
  std::vector<std::unique_ptr<Member>> members;
  for (int g = 0; g < kGroups; ++g) {
    std::vector<Member*> group;
    for (int i = 0; i <= kUsers; ++i) {
      auto m = std::make_unique<Member>();
      m->group = g;
      m->index = i;
      m->id = (i == 0 ? "S" : "U" + std::to_string(i)) + "." + std::to_string(g);
      m->mode = i == 0 ? "share" : "use";
      m->share_id = "S." + std::to_string(g);
      m->c = Join(hashes[g], m->id, m->mode);
      ASSERT_NE(m->c, nullptr);
      for (Member* earlier : group) {
        EXPECT_NE(Next(*earlier->c).find("\"client_id\":\"" + m->id + "\""), std::string::npos);
      }
      group.push_back(m.get());
      members.push_back(std::move(m));
    }
  }
  auto member = [&](int g, int i) -> Member& { return *members[g * (kUsers + 1) + i]; };

  // Two tunnels: in group 0 the using end streams to the sharing end, in group 1 the other way.
  for (int g = 0; g < 2; ++g) {
    Member& s = member(g, 0);
    Member& u = member(g, 1);
    std::string tid = "stream-tunnel-" + std::to_string(g) + "#";
    size_t from = relay().Lines().size();
    std::string grant = "{\"type\":\"device_granted\",\"target_client\":\"" + u.id +
                        "\",\"bus_id\":\"1-1\",\"tunnel_id\":\"" + tid + "\"}";
    ASSERT_TRUE(s.c->SendText(grant));
    ASSERT_EQ(Next(*u.c), grant);
    ASSERT_TRUE(relay().WaitForLine("[hub] tunnel created: " + tid, 20s, from));
    Member& sender = g == 0 ? u : s;
    Member& receiver = g == 0 ? s : u;
    receiver.tunnel = tid;
    receiver.frames_expected = kFrames;
    for (int n = 0; n < kFrames; ++n) sender.plan.push_back({kOpBinary, tid + Payload(n)});
  }

  // Everyone's signalling, interleaved with the frames above.
  for (auto& m : members) {
    std::vector<std::pair<uint8_t, std::string>> text;
    if (m->index == 0) {
      for (int n = 0; n < kLists; ++n) {
        text.push_back({kOpText, "{\"type\":\"device_list\",\"from\":\"" + m->id + "\",\"seq\":\"" +
                                     std::to_string(n) + "\",\"devices\":[{\"bus_id\":\"1-1\"}]}"});
      }
    } else {
      for (int n = 0; n < kRequests; ++n) {
        text.push_back({kOpText, "{\"type\":\"request_device\",\"target_client\":\"" + m->share_id +
                                     "\",\"bus_id\":\"1-1\",\"request_id\":\"r" +
                                     std::to_string(n) + "\"}"});
      }
    }
    for (int n = 0; n < kPings; ++n) text.push_back({kOpText, "{\"type\":\"ping\"}"});
    // Spread the text messages evenly over the frames.
    std::vector<std::pair<uint8_t, std::string>> plan;
    size_t frames = m->plan.size(), step = frames / (text.size() + 1) + 1;
    for (size_t f = 0, t = 0; f < frames || t < text.size();) {
      for (size_t i = 0; i < step && f < frames; ++i) plan.push_back(std::move(m->plan[f++]));
      if (t < text.size()) plan.push_back(std::move(text[t++]));
    }
    m->plan = std::move(plan);
  }

  const auto deadline = std::chrono::steady_clock::now() + kRunTime;

  // Handles one message that arrived at a staying member.
  auto handle = [&](Member& m, const Frame& f) {
    if (f.opcode == kOpPing || f.opcode == kOpPong) return;
    if (f.opcode == kOpBinary) {
      if (!m.tunnel.empty() && f.payload.starts_with(m.tunnel)) {
        if (f.payload != m.tunnel + Payload(m.frames)) {
          m.errors.push_back("frame " + std::to_string(m.frames) + " changed or out of order");
        }
        ++m.frames;
      } else if (!f.payload.starts_with("K")) {  // churners' tunnels start with K
        m.errors.push_back("unexpected frame of " + std::to_string(f.payload.size()) + " bytes");
      }
      return;
    }
    if (f.opcode != kOpText || !f.fin) {
      m.errors.push_back("unexpected frame, opcode " + std::to_string(f.opcode));
      return;
    }
    const std::string type = Field(f.payload, "type");
    const std::string& msg = f.payload;
    if (type == "pong") {
      if (msg != "{\"type\":\"pong\"}\n") m.errors.push_back("bad pong: " + msg);
      ++m.pongs;
    } else if (type == "client_joined" || type == "client_left") {
      std::string id = Field(msg, "client_id");
      if (!id.starts_with("C")) {
        m.errors.push_back("notice about a staying member: " + msg);
      } else {
        m.notices.push_back({type == "client_joined", id});
      }
    } else if (type == "device_list" && m.index > 0) {
      if (Field(msg, "from") != m.share_id || Field(msg, "seq") != std::to_string(m.lists)) {
        m.errors.push_back("device list out of order: " + msg);
      }
      ++m.lists;
    } else if (type == "device_denied" && m.index > 0) {
      if (Field(msg, "request_id") != "r" + std::to_string(m.denials)) {
        m.errors.push_back("denial out of order: " + msg);
      }
      ++m.denials;
    } else if (type == "request_device" && m.index == 0) {
      std::string from = Field(msg, "from_client");
      if (!from.starts_with("C")) {
        std::string want = "r" + std::to_string(m.next_request[from]++);
        std::string expect = "{\"bus_id\":\"1-1\",\"from_client\":\"" + from +
                             "\",\"request_id\":\"" + want + "\",\"target_client\":\"" + m.id +
                             "\",\"type\":\"request_device\"}\n";
        if (msg != expect) m.errors.push_back("request: " + msg + " wanted " + expect);
        ++m.requests;
      }
      // Every request is answered, also those of churners that may be gone by now.
      m.c->SendText("{\"type\":\"device_denied\",\"target_client\":\"" + from +
                    "\",\"request_id\":\"" + Field(msg, "request_id") + "\",\"reason\":\"busy\"}");
    } else if ((type == "device_granted" || type == "device_released") && m.index > 0) {
      // From churners; their content is not counted.
    } else {
      m.errors.push_back("unexpected message: " + msg);
    }
  };

  auto run_member = [&](Member& m) {
    size_t next = 0;
    const size_t events = churn_events[m.group];
    while (!(next == m.plan.size() && m.Done(events))) {
      if (std::chrono::steady_clock::now() > deadline) {
        m.errors.push_back("ran out of time: sent " + std::to_string(next) + " of " +
                           std::to_string(m.plan.size()) + ", pongs " + std::to_string(m.pongs) +
                           ", notices " + std::to_string(m.notices.size()) + " of " +
                           std::to_string(events) + ", lists " + std::to_string(m.lists) +
                           ", denials " + std::to_string(m.denials) + ", requests " +
                           std::to_string(m.requests) + ", frames " + std::to_string(m.frames));
        return;
      }
      if (next < m.plan.size()) {
        const auto& [op, payload] = m.plan[next++];
        if (!m.c->SendFrame(op, payload)) {
          m.errors.push_back("send failed");
          return;
        }
      }
      // Take whatever has arrived; once everything is sent, wait for the rest.
      auto wait = next < m.plan.size() ? RawClient::Ms(0) : RawClient::Ms(200);
      while (auto f = m.c->ReadFrame(wait)) {
        handle(m, *f);
        wait = RawClient::Ms(0);
      }
    }
  };

  // A churner joins, signals a little, waits for its pong and leaves, kCycles times, moving
  // between groups and modes.
  std::vector<std::string> churn_errors(kChurners);
  auto run_churner = [&](int t) {
    for (int k = 0; k < kCycles; ++k) {
      const int g = churn_group(t, k);
      const std::string id = churn_id(t, k);
      const bool share = k % 2 == 1;
      auto c = Join(hashes[g], id, share ? "share" : "use");
      if (!c) {
        churn_errors[t] += "join failed for " + id + "; ";
        return;
      }
      if (share) {
        std::string tid = "K" + std::to_string(t) + "." + std::to_string(k) + "#";
        tid.resize(16, '_');
        c->SendText("{\"type\":\"device_granted\",\"target_client\":\"" + member(g, 2).id +
                    "\",\"bus_id\":\"9-9\",\"tunnel_id\":\"" + tid + "\"}");
        c->SendBinary(tid + "from a churner");
      } else {
        c->SendText("{\"type\":\"request_device\",\"target_client\":\"" + member(g, 0).id +
                    "\",\"bus_id\":\"9-9\",\"request_id\":\"c\"}");
        c->SendText("{\"type\":\"device_released\",\"bus_id\":\"9-9\"}");
      }
      c->SendText("{\"type\":\"ping\"}");
      bool ponged = false;
      while (!ponged) {
        auto m = c->ReadMessage(30s);
        if (!m) break;
        ponged = m->data == "{\"type\":\"pong\"}\n";
      }
      if (!ponged) churn_errors[t] += "no pong for " + id + "; ";
      if (k % 3 == 0) c->SendClose(1000);
      c->Close();
    }
  };

  {
    std::vector<std::jthread> threads;
    for (auto& m : members) threads.emplace_back(run_member, std::ref(*m));
    for (int t = 0; t < kChurners; ++t) threads.emplace_back(run_churner, t);
  }

  for (int t = 0; t < kChurners; ++t) EXPECT_EQ(churn_errors[t], "") << "churner " << t;

  // A notice can reach a member before the log line of its change (written after the group's
  // hold) has come through the relay's standard error: wait until every churner's departure is
  // in the log.
  for (int t = 0; t < kChurners; ++t) {
    for (int k = 0; k < kCycles; ++k) {
      EXPECT_TRUE(relay().WaitForLine("[hub] client unregistered: id=" + churn_id(t, k) + " ", 20s))
          << churn_id(t, k);
    }
  }

  // The hub's changes in the order it made them: the lines of one group's registrations and
  // departures are written in the order of its exclusive holds.
  std::vector<std::vector<Event>> changes(kGroups);
  std::map<std::string, int> group_of;
  for (int t = 0; t < kChurners; ++t) {
    for (int k = 0; k < kCycles; ++k) group_of[churn_id(t, k)] = churn_group(t, k);
  }
  for (const std::string& line : relay().Lines()) {
    for (bool joined : {true, false}) {
      std::string needle =
          joined ? "[hub] client registered: id=" : "[hub] client unregistered: id=";
      size_t at = line.find(needle);
      if (at == std::string::npos) continue;
      at += needle.size();
      std::string id = line.substr(at, line.find(' ', at) - at);
      auto it = group_of.find(id);
      if (it != group_of.end()) changes[it->second].push_back({joined, id});
    }
  }

  for (auto& m : members) {
    SCOPED_TRACE(m->id);
    for (const std::string& e : m->errors) ADD_FAILURE() << e;
    EXPECT_EQ(m->pongs, kPings);
    EXPECT_EQ(m->frames, m->frames_expected);
    if (m->index == 0) {
      EXPECT_EQ(m->requests, kUsers * kRequests);
    } else {
      EXPECT_EQ(m->lists, kLists);
      EXPECT_EQ(m->denials, kRequests);
    }
    // Every churner of its group, joined then left, in the hub's order.
    ASSERT_EQ(changes[m->group].size(), churn_events[m->group]);
    EXPECT_TRUE(m->notices == changes[m->group]) << "notices differ from the hub's order";
  }

  // The relay is alive and well.
  EXPECT_FALSE(relay().ExitStatus().has_value());
  auto health = RawClient::Connect("127.0.0.1", port());
  ASSERT_NE(health, nullptr);
  ASSERT_TRUE(health->SendRaw("GET /health HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n"));
  auto resp = health->ReadHttpResponse(20s);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  const std::string err = relay().StderrText();
  for (const char* report :
       {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tolvane::testing
