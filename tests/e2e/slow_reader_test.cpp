// End-to-end tests of readers that fall behind, through the real relay binary. A tunnel reader
// on a slow link, or one that stops reading altogether, holds up nobody but its own tunnel's
// sender: joins in other groups reach their members promptly and an unrelated tunnel keeps
// flowing. The slow reader gets every frame, intact and in order, and stays; the stuck one is
// dropped once nothing has reached it for 10 s, and its group is told. Also the order in which
// a backlogged client receives messages of different kinds: a tunnel's grant before its first
// frame, a client's join before its departure.
//
// The bounds are generous (a join within 1 s, where the relay's own work takes milliseconds);
// the benchmark measures the delays. The first two tests take about 12 s each, most of it the
// slow reader's paced reading or the 10 s the stuck reader is given; the third about 2 s.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int kSmallReceiveBuffer = 16384;
constexpr size_t kBigFrame = 1048576;  // the read limit: the largest frame a tunnel carries
constexpr size_t kFastFrame = 16384;
constexpr auto kFastInterval = Ms(2);    // the unrelated tunnel: a 16 KiB frame every 2 ms
constexpr auto kJoinInterval = Ms(200);  // a new client joins the third group this often
constexpr auto kPromptly = Ms(1000);     // the bound on a join's delay and a tunnel's gap

// The client_id of a presence notice.
std::string ClientId(const std::string& notice) {
  const std::string key = "\"client_id\":\"";
  const size_t at = notice.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return notice.substr(from, notice.find('"', from) - from);
}

// "name" followed by the number: "J7".
std::string Numbered(const char* name, int n) {
  std::string s = name;
  s += std::to_string(n);
  return s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Frame `seq` of tunnel `tid`: the id, the sequence number in 8 digits, then bytes that depend
// on both, so that a lost, repeated, reordered or altered frame is caught.
std::string TunnelFrame(const std::string& tid, uint64_t seq, size_t size) {
  std::string f = tid;
  std::string n = std::to_string(seq);
  f += std::string(8 - std::min<size_t>(8, n.size()), '0') + n;
  f.reserve(size);
  for (size_t i = f.size(); i < size; ++i) {
    f += static_cast<char>((i * 131 + seq * 7 + (i >> 9)) & 0xff);
  }
  return f;
}

// Sends frames of one tunnel from its own thread, which owns the client while it runs: `count`
// frames, or until Stop when `count` is 0; when `interval` is not zero, paced at `burst` frames
// back to back every `interval`.
class Streamer {
 public:
  Streamer(RawClient* c, std::string tid, size_t size, uint64_t count, Ms interval,
           uint64_t burst = 1)
      : c_(c),
        tid_(std::move(tid)),
        size_(size),
        count_(count),
        interval_(interval),
        burst_(burst) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Streamer() {
    Stop();
    Join();
  }

  void Stop() { stop_.store(true); }
  // Waits for the thread; the number of frames sent, or nullopt if a send failed.
  std::optional<uint64_t> Join() {
    if (thread_.joinable()) thread_.join();
    if (failed_) return std::nullopt;
    return sent_;
  }

 private:
  void Run() {
    Clock::time_point next = Clock::now();
    while (!stop_.load() && (count_ == 0 || sent_ < count_)) {
      if (!c_->SendRaw(c_->EncodeFrame(kOpBinary, TunnelFrame(tid_, sent_, size_)), Ms(60000))) {
        failed_ = true;
        return;
      }
      ++sent_;
      if (interval_.count() > 0 && sent_ % burst_ == 0) {
        next = std::max(next + interval_, Clock::now() - interval_);
        std::this_thread::sleep_until(next);
      }
    }
  }

  RawClient* c_;
  std::string tid_;
  size_t size_;
  uint64_t count_;
  Ms interval_;
  uint64_t burst_;
  std::atomic<bool> stop_{false};
  uint64_t sent_ = 0;  // written by the thread, read after Join
  bool failed_ = false;
  std::thread thread_;
};

// Reads the frames of one tunnel on its own thread, which owns the client while it runs, and
// checks each one against TunnelFrame; notes the longest wait between two frames.
class Sink {
 public:
  // With `pace` above 0 it reads at that many bytes per second for `paced_for`, then as fast as
  // the frames come.
  Sink(RawClient* c, std::string tid, size_t size, double pace = 0, Clock::duration paced_for = {})
      : c_(c), tid_(std::move(tid)), size_(size), pace_(pace), paced_for_(paced_for) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    Finish(0);
    if (thread_.joinable()) thread_.join();
  }

  // Reading ends once `frames` frames have arrived (or an error, or 60 s without a frame).
  void Finish(uint64_t frames) {
    want_.store(frames);
    if (frames == 0) cancel_.store(true);
  }
  // Waits for the thread; then the results below are stable.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  uint64_t frames() const { return frames_.load(); }
  const std::string& error() const { return error_; }
  Clock::duration longest_gap() const { return longest_gap_; }

 private:
  void Run() {
    Clock::time_point last = Clock::now();
    const Clock::time_point pace_until = last + paced_for_;
    if (pace_ > 0) c_->SetReadPace(pace_, 4096);
    while (error_.empty() && !cancel_.load()) {
      if (pace_ > 0 && Clock::now() >= pace_until) {
        c_->SetReadPace(0);
        pace_ = 0;
      }
      const uint64_t got = frames_.load();
      if (got >= want_.load()) break;
      auto m = c_->ReadMessage(Ms(200));
      const Clock::time_point now = Clock::now();
      if (!m) {
        if (c_->peer_closed()) {
          error_ = "the relay closed the connection after " + std::to_string(got) + " frames";
        } else if (now - last > std::chrono::seconds(60)) {
          error_ = "no frame for 60 s";
        }
        continue;
      }
      if (m->opcode == kOpClose) {
        error_ = "the relay closed the connection after " + std::to_string(got) + " frames";
        break;
      }
      if (m->opcode != kOpBinary) continue;
      if (got > 0) longest_gap_ = std::max(longest_gap_, now - last);
      last = now;
      if (m->data != TunnelFrame(tid_, got, size_)) {
        error_ = "frame " + std::to_string(got) + " arrived changed or out of order (" +
                 std::to_string(m->data.size()) + " bytes, begins " + m->data.substr(0, 24) + ")";
        break;
      }
      frames_.store(got + 1);
    }
    done_.store(true);
  }

  RawClient* c_;
  std::string tid_;
  size_t size_;
  double pace_;
  Clock::duration paced_for_;
  std::atomic<uint64_t> want_{UINT64_MAX};
  std::atomic<bool> cancel_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> done_{false};
  std::string error_;              // written by the thread, read after Join
  Clock::duration longest_gap_{};  // the same
  std::thread thread_;
};

class SlowReaderE2E : public GroupTest {
 protected:
  // Like Join, with SO_RCVBUF set before connecting.
  std::unique_ptr<RawClient> JoinWithBuffer(const std::string& hash, const std::string& id,
                                            const std::string& mode, int receive_buffer) {
    size_t from = relay().Lines().size();
    auto c = RawClient::Connect("127.0.0.1", port(), RawClient::kDefaultTimeout, receive_buffer);
    if (!c || !c->Handshake()) {
      ADD_FAILURE() << "connect or handshake failed";
      return nullptr;
    }
    EXPECT_TRUE(c->SendText(RegisterJSON(hash, id, mode)));
    EXPECT_TRUE(relay().WaitForLine("[hub] client registered: id=" + id + " ", 20s, from))
        << "no registration line for " << id;
    return c;
  }

  static std::string Joined(const std::string& id, const std::string& mode) {
    return "{\"type\":\"client_joined\",\"client_id\":\"" + id + "\",\"mode\":\"" + mode +
           "\",\"name\":\"\"}\n";
  }
  static std::string Left(const std::string& id) {
    return "{\"type\":\"client_left\",\"client_id\":\"" + id + "\"}\n";
  }

  std::string GrantText(const std::string& to, const std::string& tid) {
    return "{\"type\":\"device_granted\",\"target_client\":\"" + Id(to) + "\",\"bus_id\":\"bus-" +
           tid.substr(0, tid.find('#')) + "\",\"tunnel_id\":\"" + tid + "\"}";
  }
  // `from` grants `tid` to `to`, which reads the grant.
  void Grant(const std::string& from, const std::string& to, const std::string& tid) {
    const std::string g = GrantText(to, tid);
    ASSERT_TRUE(C(from).SendText(g));
    EXPECT_EQ(Next(C(to)), g);
  }

  // A group "S" (share) and "U" (use, a 16 KiB receive buffer) with the tunnel `tid` granted
  // from S to U; names are prefixed with `p`.
  void TunnelGroup(const std::string& p, const std::string& tid, int receive_buffer) {
    const std::string hash = UniqueKey();
    JoinAll({{p + "S", "share"}}, hash);
    auto u = receive_buffer > 0 ? JoinWithBuffer(hash, Id(p + "U"), "use", receive_buffer)
                                : Join(hash, Id(p + "U"), "use");
    ASSERT_NE(u, nullptr);
    clients_[p + "U"] = std::move(u);
    EXPECT_EQ(Next(C(p + "S")), Joined(Id(p + "U"), "use"));
    Grant(p + "S", p + "U", tid);
    hashes_[p] = hash;
  }

  // Clients join the group of `watcher` one after another, each under a new ID, and leave
  // again once the watcher has seen them, one every kJoinInterval, until `stop` says so. Returns
  // each join's delay: from sending the registration to the watcher's receipt of its
  // "client_joined". A join not seen within 20 s ends the run.
  std::vector<Clock::duration> Joins(RawClient& watcher, const std::string& hash,
                                     const std::function<bool()>& stop) {
    std::vector<Clock::duration> delays;
    Clock::time_point next = Clock::now();
    for (int k = 0; !stop(); ++k) {
      std::this_thread::sleep_until(next);
      next += kJoinInterval;
      const std::string id = Id(Numbered("J", k));
      auto c = Open();
      if (!c) break;
      const Clock::time_point sent = Clock::now();
      EXPECT_TRUE(c->SendText(RegisterJSON(hash, id, "use")));
      const std::string want = Joined(id, "use");
      bool seen = false;
      while (!seen) {
        auto m = watcher.ReadMessage(std::chrono::seconds(20));
        if (!m) break;
        seen = m->data == want;
        if (!seen && m->data.find("\"client_left\"") == std::string::npos) {
          ADD_FAILURE() << "the watcher received " << m->data;
        }
      }
      if (!seen) {
        ADD_FAILURE() << "the join of " << id << " did not reach the watcher within 20 s";
        break;
      }
      delays.push_back(Clock::now() - sent);
      c->Close();
    }
    return delays;
  }

  // Joins in another group were prompt all along, and the unrelated tunnel kept flowing with
  // every frame intact and in order.
  static void ExpectOthersUnaffected(const std::vector<Clock::duration>& delays, const Sink& fast,
                                     uint64_t fast_sent) {
    EXPECT_GE(delays.size(), 20u) << "too few joins to judge";
    if (!delays.empty()) {
      EXPECT_LT(*std::max_element(delays.begin(), delays.end()), kPromptly)
          << "join delays (s): " << Describe(delays);
    }
    EXPECT_EQ(fast.error(), "");
    EXPECT_EQ(fast.frames(), fast_sent);
    EXPECT_LT(fast.longest_gap(), kPromptly)
        << "the unrelated tunnel stalled for " << Seconds(fast.longest_gap()) << " s";
  }

  static std::string Describe(const std::vector<Clock::duration>& delays) {
    std::string s;
    for (auto d : delays) s += std::to_string(Seconds(d)).substr(0, 5) + " ";
    return s;
  }

  std::map<std::string, std::string> hashes_;
};

// A reader on a slow but live link: it reads 96 KiB/s through a 16 KiB receive buffer for 12 s
// while its tunnel's sender streams 1 MiB frames as fast as the relay takes them, so that one
// frame takes 11 s to reach it. The relay's socket buffers hold about 4 MB towards it and only
// report room again once about a third of that has drained, which at this pace takes longer
// than the 10 s after which a reader without progress is dropped: a relay that judges progress
// by those reports alone drops this reader, although it never stops taking bytes. Afterwards it
// reads at full speed until it has every frame sent.
TEST_F(SlowReaderE2E, SlowReaderHoldsUpOnlyItsOwnTunnel) {
  constexpr auto kPaced = std::chrono::seconds(12);
  const std::string slow_tid = Tid("slow"), fast_tid = Tid("fast");
  TunnelGroup("a", slow_tid, kSmallReceiveBuffer);
  TunnelGroup("b", fast_tid, 0);
  const std::string watch_hash = UniqueKey();
  JoinAll({{"W", "use"}}, watch_hash);
  if (HasFatalFailure()) return;

  const Clock::time_point start = Clock::now();
  Sink slow(&C("aU"), slow_tid, kBigFrame, 96 * 1024, kPaced);
  Sink fast(&C("bU"), fast_tid, kFastFrame);
  Streamer slow_sender(&C("aS"), slow_tid, kBigFrame, 0, Ms(0));
  Streamer fast_sender(&C("bS"), fast_tid, kFastFrame, 0, kFastInterval);
  auto delays = Joins(C("W"), watch_hash, [&] { return Clock::now() - start > kPaced; });
  const uint64_t paced_frames = slow.frames();
  slow_sender.Stop();
  fast_sender.Stop();
  auto slow_sent = slow_sender.Join();
  auto fast_sent = fast_sender.Join();
  ASSERT_TRUE(slow_sent.has_value()) << "the slow tunnel's sender could not send";
  ASSERT_TRUE(fast_sent.has_value()) << "the unrelated tunnel's sender could not send";
  slow.Finish(*slow_sent);
  fast.Finish(*fast_sent);
  slow.Join();
  fast.Join();

  // The slow reader got every frame whole and in order and was never dropped: its group heard
  // nothing, and both ends still answer.
  EXPECT_EQ(slow.error(), "");
  EXPECT_EQ(slow.frames(), *slow_sent);
  EXPECT_LE(paced_frames, 2u) << "the slow reader read faster than paced";
  EXPECT_GE(*slow_sent, 2u);
  EXPECT_TRUE(Barrier(C("aS"))) << "the sharing end heard something (a departure?)";
  EXPECT_TRUE(Barrier(C("aU")));
  for (const std::string& line : relay().Lines()) {
    EXPECT_EQ(line.find("client unregistered: id=" + Id("aU") + " "), std::string::npos) << line;
  }

  ExpectOthersUnaffected(delays, fast, *fast_sent);
  EXPECT_GT(fast.frames(), 1000u);
}

// A reader that stops reading altogether once its tunnel is granted. The relay gives up on it
// after 10 s without progress: it leaves its group, whose members are told, while every other
// group carries on as before; its tunnel's sender is held up meanwhile, but loses its
// connection to nothing.
TEST_F(SlowReaderE2E, StuckReaderIsDroppedAndHoldsUpNobodyElse) {
  const std::string stuck_tid = Tid("stuck"), fast_tid = Tid("fast");
  TunnelGroup("a", stuck_tid, kSmallReceiveBuffer);
  auto w = Join(hashes_["a"], Id("aW"), "use");
  ASSERT_NE(w, nullptr);
  clients_["aW"] = std::move(w);
  EXPECT_EQ(Next(C("aS")), Joined(Id("aW"), "use"));
  TunnelGroup("b", fast_tid, 0);
  const std::string watch_hash = UniqueKey();
  JoinAll({{"W", "use"}}, watch_hash);
  if (HasFatalFailure()) return;

  // The group's other member waits for the departure on a thread of its own.
  std::atomic<bool> left{false};
  Clock::time_point left_at{};
  std::string left_msg;
  const size_t lines_before = relay().Lines().size();
  const Clock::time_point start = Clock::now();
  std::thread watcher([&] {
    auto m = C("aW").ReadMessage(std::chrono::seconds(45));
    left_at = Clock::now();
    if (m) left_msg = m->data;
    left.store(true);
  });
  Sink fast(&C("bU"), fast_tid, kFastFrame);
  Streamer stuck_sender(&C("aS"), stuck_tid, kBigFrame, 8, Ms(0));
  Streamer fast_sender(&C("bS"), fast_tid, kFastFrame, 0, kFastInterval);
  // Joins go on through the stuck reader's 10 s and a second beyond its departure.
  std::optional<Clock::time_point> seen;
  auto delays = Joins(C("W"), watch_hash, [&] {
    if (left.load() && !seen) seen = Clock::now();
    return (seen && Clock::now() - *seen > std::chrono::seconds(1)) ||
           Clock::now() - start > std::chrono::seconds(50);
  });
  watcher.join();
  fast_sender.Stop();
  auto fast_sent = fast_sender.Join();
  ASSERT_TRUE(fast_sent.has_value()) << "the unrelated tunnel's sender could not send";
  fast.Finish(*fast_sent);
  fast.Join();

  // Dropped after about 10 s without progress, and its group told.
  EXPECT_EQ(left_msg, Left(Id("aU")));
  EXPECT_GT(Seconds(left_at - start), 5.0) << "dropped before it had 10 s to make progress";
  EXPECT_LT(Seconds(left_at - start), 30.0);
  EXPECT_TRUE(
      relay().WaitForLine("[hub] client unregistered: id=" + Id("aU") + " ", 10s, lines_before));
  EXPECT_TRUE(C("aU").WaitForEof(20s)) << "the stuck reader's connection was not closed";
  // The sender got all its frames off (those after the departure go nowhere) and heard of the
  // departure like every member.
  EXPECT_EQ(stuck_sender.Join(), std::optional<uint64_t>(8));
  EXPECT_EQ(Next(C("aS")), Left(Id("aU")));
  EXPECT_TRUE(Barrier(C("aS")));
  ExpectOthersUnaffected(delays, fast, *fast_sent);
}

// A client whose messages queue up behind a tunnel that streams to it in bursts (8 MiB every
// 500 ms, more than the socket buffers hold, while it reads 20 MB/s through a 16 KiB receive
// buffer) still receives each grant before the first frame of the granted tunnel, each
// sender's messages in the order sent, and each other client's join before its departure.
// Grants come every 10 ms for about 2 s, so that they meet the relay's queue to this client
// empty, filling, full and draining.
TEST_F(SlowReaderE2E, BackloggedClientGetsGrantBeforeFirstFrameAndNoticesInOrder) {
  constexpr int kGrants = 200;
  constexpr int kChurnEvery = 20;
  const std::string stream_tid = Tid("stream");
  JoinAll({{"S", "share"}, {"S2", "share"}});
  {
    auto u = JoinWithBuffer(hash_, Id("U"), "use", kSmallReceiveBuffer);
    ASSERT_NE(u, nullptr);
    clients_["U"] = std::move(u);
  }
  EXPECT_EQ(Next(C("S")), Joined(Id("U"), "use"));
  EXPECT_EQ(Next(C("S2")), Joined(Id("U"), "use"));
  Grant("S2", "U", stream_tid);
  if (HasFatalFailure()) return;
  std::vector<std::string> tids;
  for (int i = 0; i < kGrants; ++i) tids.push_back(Tid(Numbered("g", i)));

  // U's reader: S2's stream, S's grants and first frames, and the churners' notices.
  std::atomic<int> churners{-1};  // set once the last churner has left
  std::string error;
  int s_items = 0;  // grant i is S's item 2i, its frame 2i+1
  uint64_t stream_frames = 0;
  bool stream_ended = false;
  std::map<std::string, int> notices;  // churner ID -> 1 joined, 2 left
  std::thread reader([&] {
    C("U").SetReadPace(20e6, 65536);
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
    auto fail = [&](const std::string& why) {
      if (error.empty()) error = why;
    };
    while (error.empty()) {
      const int churn = churners.load();
      if (stream_ended && s_items == 2 * kGrants && churn >= 0 &&
          notices.size() == static_cast<size_t>(churn) &&
          std::all_of(notices.begin(), notices.end(), [](auto& n) { return n.second == 2; })) {
        break;
      }
      if (Clock::now() > give_up) {
        fail("not everything arrived within 60 s: " + std::to_string(s_items) + " of S's items, " +
             std::to_string(notices.size()) + " churners");
        break;
      }
      auto m = C("U").ReadMessage(Ms(200));
      if (!m) continue;
      if (m->opcode == kOpBinary) {
        const std::string tid = m->data.substr(0, 16);
        if (tid == stream_tid) {
          // The stream's order and sizes are checked; its contents are the other tests' part.
          if (m->data == stream_tid + "end") {
            stream_ended = true;
          } else if (m->data.size() != kFastFrame ||
                     m->data.compare(0, 24, TunnelFrame(stream_tid, stream_frames, 24)) != 0) {
            fail("stream frame " + std::to_string(stream_frames) + " changed or out of order");
          }
          ++stream_frames;
          continue;
        }
        const int i = s_items / 2;
        if (s_items % 2 == 0 || i >= kGrants || tid != tids[i]) {
          fail("a frame of " + tid + " arrived where S's item " + std::to_string(s_items) +
               " was due (grant " + std::to_string(i) + " first)");
        } else if (m->data != TunnelFrame(tids[i], 0, 1000)) {
          fail("the first frame of " + tid + " changed");
        }
        ++s_items;
        continue;
      }
      if (m->opcode != kOpText) {
        fail("unexpected message of opcode " + std::to_string(m->opcode));
        continue;
      }
      const std::string& t = m->data;
      if (t.starts_with("{\"type\":\"device_granted\"")) {
        const int i = s_items / 2;
        if (s_items % 2 != 0 || i >= kGrants || t != GrantText("U", tids[i])) {
          fail("grant " + t + " arrived where S's item " + std::to_string(s_items) + " was due");
        }
        ++s_items;
      } else if (t.starts_with("{\"type\":\"client_joined\"")) {
        const std::string id = ClientId(t);
        if (notices[id] != 0) fail("a second join of " + id);
        notices[id] = 1;
      } else if (t.starts_with("{\"type\":\"client_left\"")) {
        const std::string id = ClientId(t);
        if (notices[id] != 1) fail("the departure of " + id + " came before its join");
        notices[id] = 2;
      } else {
        fail("unexpected message " + t);
      }
    }
  });

  // S2 streams to U all along; S grants a tunnel and sends its first frame at once, again and
  // again; now and then another client joins and leaves.
  Streamer stream(&C("S2"), stream_tid, kFastFrame, 0, Ms(500), 512);
  int churn = 0;
  // (No fatal assertion until the reader has been joined: it gives up after 60 s.)
  Clock::time_point next = Clock::now();
  for (int i = 0; i < kGrants; ++i) {
    std::this_thread::sleep_until(next);
    next += Ms(10);
    if (!C("S").SendText(GrantText("U", tids[i])) ||
        !C("S").SendBinary(TunnelFrame(tids[i], 0, 1000))) {
      ADD_FAILURE() << "S could not send grant " << i;
      break;
    }
    if (i % kChurnEvery == kChurnEvery - 1) {
      auto c = Join(hash_, Id(Numbered("C", churn++)), "use");
      if (c) c->Close();
    }
  }
  stream.Stop();
  EXPECT_TRUE(stream.Join().has_value()) << "the stream's sender could not send";
  EXPECT_TRUE(C("S2").SendBinary(stream_tid + "end"));
  churners.store(churn);
  reader.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(s_items, 2 * kGrants);
  EXPECT_TRUE(stream_ended);
  EXPECT_GT(stream_frames, 1u);
}

}  // namespace
}  // namespace tolvane::testing
