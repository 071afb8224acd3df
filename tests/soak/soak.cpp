// tolvane_soak: about two minutes of mixed load against the real relay binary, with checks.
//
//   tolvane_soak [--binary PATH] [--warmup S] [--duration S] [--no-slow-readers]
//                [--tunnel-rate BYTES_PER_S] [--seed N] [--relay-env NAME=VALUE]...
//
// It starts the relay on a free loopback port and runs rounds of the same load: a short warm-up
// and two main rounds of equal length (three when the memory check asks for it). In each
// round:
// - 200 clients in 50 groups (4 slots per group) join and leave at random: they send device
//   lists, requests (answered with denials), released notices and JSON pings, and leave with a
//   close frame, with a bare FIN, with a reset, or after hanging silent for a few seconds;
// - 20 tunnels, one in each of the first 20 groups, stream sequence-numbered, checksummed
//   frames of 40 B to 1 MiB both ways; the using ends of 4 of them read slowly (but never stop);
// - 4 tunnels in groups of their own are set up again and again, and one end vanishes
//   mid-stream: a FIN, a reset, or (with slow readers on) it stops reading and writing;
// - 2 clients send garbage (protocol faults, oversized messages, undecodable text, frames with
//   wrong, foreign or third-party tunnel ids, bad registrations, a bad HTTP request);
// - 2 clients flood the relay with WebSocket and JSON pings;
// - 300 clients, each in a group of its own, send only the head of a 1 MiB binary message and
//   hold it open for the round: 300 MiB announced against the relay's 256 MiB memory budget
//   (RELAY_MEMORY_BUDGET, unless --relay-env sets it), which counts only what arrives, so that
//   neither they nor anybody else is dropped for it.
// Throughout, "/health" is fetched every 50 ms on a new connection.
//
// Checks: every frame of a long tunnel arrives once, in order and intact (and every frame sent
// before a FIN or a hang on a vanishing tunnel); every text message a client receives names
// only members of its own group and follows the routing rules (checks.h); no healthy client is
// dropped; each protocol fault is answered with its close code; "/health" answers correctly and
// its 99th percentile stays within 100 ms; every registration is matched by an unregistration
// in the relay's log; no connection is left open after the warm-up; after each main round the
// relay runs exactly the threads and holds exactly the descriptors it had after the warm-up;
// and its resident memory does not grow, in two main rounds running, by more than 256 B per
// registration of the round (a third main round runs when the second grew by more than that).
//
// Why the resource checks take this form. The warm-up makes the relay set up what it keeps once
// used (a writer pool, an epoll descriptor); from then on its threads and descriptors are a
// fixed set, so they are counted, not measured: a single one more after a round is a fault.
// Memory is different. The relay's live heap after everyone has left is the same from round to
// round to within a KiB, but what stays resident also holds free memory. The relay gives that
// back once every send queue has been empty for a second, so each round ends with a burst
// through a send queue (12 MiB down a tunnel whose using end pauses) and the resident memory is
// taken once it has stopped falling after that: it then moves from round to round by about
// 150 kB either way. Yet in one round in fifteen or twenty, 1 to 2.5 MB more stays resident, and is
// gone again after the next round. A leak grows with the work instead, round after round: so
// many bytes for every registration or connection. So the first main round brings the relay to
// its working size for this load, and a later round of the same load and length may end above
// the one before it by more than a margin sized to its work (256 B per registration, about 1 MB
// for the 4,000 of a 40 s round: several times the usual spread, and a quarter of what one KiB
// kept per registration leaves) only once: when the second round does, a third runs, and the
// check fails only if it grows by more than its margin again. Memory held by chance does not do
// that twice running: the second round would have to end 1 MB too high and the third 1 MB higher
// still, over 2 MB above the first (by the 106 rounds measured here, about one run in a
// thousand); a leak well above the margin, like one KiB per registration, does it every round.
// Measured against the warm-up instead, a round's growth to working size would count as a leak;
// a percentage of the total would depend on what the relay keeps for good rather than on what a
// round leaves. The margin follows the registrations the relay logged, not its threads, so it
// holds as well for a relay that runs a fixed set of threads. The values at the very start and
// after each round are printed too.
//
// The soak's own timing is fixed by its schedule (the round lengths, the probe period, the pace
// of senders and slow readers); every wait for the relay is for an event, bounded by 30 s (the
// last frames of a tunnel: by 30 s without one).
//
// A summary goes to standard output; violations are reported on standard error as they are
// found. Exit status 0 when nothing was violated, 1 otherwise, 2 on a bad command line.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/payload.h"
#include "bench/load/wire.h"
#include "tests/soak/checks.h"
#include "tests/support/relay_process.h"
#include "tests/support/ws_client.h"

namespace tolvane::soak {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;
using testing::RawClient;

constexpr int kGroups = 50;
constexpr int kChurnPerGroup = 4;  // 200 churning clients
constexpr int kTunnels = 20;       // long tunnels, in groups 0 to 19
constexpr int kSlowTunnels = 4;    // the first ones have a slow-reading using end
constexpr int kVanishLoops = 4;    // groups 20 to 23
constexpr int kFlooders = 2;       // groups 24 and 25
constexpr int kGarbageLoops = 2;
constexpr int kHeads = 300;  // head-only connections, 1 MiB announced each
// A sharer floods group kGroups, of kListMembers members, with tiny device lists; a tunnel in
// group kGroups + 1 keeps a round trip going, which must stay under kListFloodWorstMs.
constexpr int kListMembers = 30;
constexpr double kListFloodWorstMs = 2000;
constexpr Ms kHealthPeriod{50};
constexpr double kHealthP99BoundMs = 100;
constexpr double kSlowReadRate = 1e6;  // bytes per second a slow reader takes
constexpr size_t kSlowReadChunk = 16 * 1024;
// The longest the soak waits for any one event (a reply, a close, a frame, a teardown).
constexpr auto kPatience = 30s;
constexpr int kMaxMainRounds = 3;
// The resident memory a main round may leave beyond the one before it, per registration it
// made (see the top of this file).
constexpr uint64_t kSlackPerRegistration = 256;

struct Options {
  std::string binary = TOLVANE_BINARY;
  double warmup = 6;
  double duration = 40;  // each main round
  bool slow_readers = true;
  double tunnel_rate = 2e6;  // bytes per second per direction
  uint64_t seed = 0;
  std::vector<std::string> relay_env;  // the relay's environment, NAME=VALUE
};

Ms MsOf(double ms) { return Ms(static_cast<int64_t>(ms)); }
double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// True when the peer has ended the stream: EOF or an error on the socket, with nothing
// buffered in front of it that could still be read.
bool PeerClosed(int fd) {
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void SetReset(int fd) {  // closing the socket then sends a reset instead of a FIN
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string RegisterJSON(const std::string& hash, const Identity& me) {
  return "{\"type\":\"register\",\"hash\":\"" + hash + "\",\"mode\":\"" + me.mode +
         "\",\"client_id\":\"" + me.id + "\",\"name\":\"soak " + me.id + "\"}";
}

// Frame sizes: mostly small, some up to 64 KiB, a few up to the 1 MiB read limit.
size_t FrameSize(uint64_t seq, uint64_t salt) {
  uint64_t h = (seq + 1) * 0x9e3779b97f4a7c15ull ^ salt;
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  const uint64_t r = h % 1000;
  h >>= 10;
  uint64_t words;
  if (r < 800) {
    words = h % 250;
  } else if (r < 985) {
    words = h % 8188;
  } else {
    words = h % 131068;
  }
  return load::kPrefixLength + 8 * words;
}

// ---- who owns a connection ----

// The soak role behind each local port, so that a connection the relay keeps can be named.
class Roles {
 public:
  void Note(int fd, const std::string& role) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    roles_[ntohs(a.sin_port)] = role;
  }
  std::string Of(int port) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = roles_.find(port);
    return it == roles_.end() ? "?" : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::string> roles_;  // guarded by mu_
};

Roles& Owners() {
  static Roles r;
  return r;
}

std::unique_ptr<RawClient> Open(int port, const std::string& role) {
  auto c = RawClient::Connect("127.0.0.1", port, kPatience);
  if (c) Owners().Note(c->fd(), role);
  return c;
}

// The relay's TCP connections other than its listener, as "state peer-port (role)".
std::string RelayConnections(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64];
      const ssize_t n =
          ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<size_t>(n));
      if (link.starts_with("socket:[")) inodes.insert(std::string(link.substr(8, link.size() - 9)));
    }
    ::closedir(dir);
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line, out;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" || inodes.count(inode) == 0) continue;
    const int peer =
        static_cast<int>(std::stoul(remote.substr(remote.rfind(':') + 1), nullptr, 16));
    out += " [state " + state + ", queues " + queues + ", peer port " + std::to_string(peer) +
           ": " + Owners().Of(peer) + "]";
  }
  return out;
}

// ---- counters of one round ----

struct Counters {
  std::atomic<uint64_t> joins{0}, texts{0}, lists{0}, requests{0}, denials{0}, pings{0};
  std::atomic<uint64_t> leave_close{0}, leave_fin{0}, leave_reset{0}, leave_hang{0};
  std::atomic<uint64_t> garbage{0}, garbage_noise{0};
  std::atomic<uint64_t> ws_pings{0}, ws_pongs{0}, json_pings{0}, json_pongs{0};
  std::atomic<uint64_t> vanish_fin{0}, vanish_reset{0}, vanish_hang{0}, hang_dropped{0};
  std::atomic<uint64_t> heads{0}, heads_dropped{0};
  std::atomic<uint64_t> peak_threads{0}, peak_fds{0}, peak_rss_kb{0};  // the relay's
  std::atomic<uint64_t> flood_lists{0}, flood_rounds{0};
  double flood_worst_ms = 0;       // the list flood's tunnel; written by its thread
  double stop_s = 0, drain_s = 0;  // how long the end of the round took
  std::mutex mu;
  std::vector<double> fast_latency_ms;  // guarded by mu
  std::vector<double> slow_latency_ms;  // guarded by mu
  std::vector<double> hang_drop_s;      // guarded by mu
};

// One round: its group keys and tags, its stop signal and its counters.
struct Round {
  Round(char l, std::string r, int p, bool slow, double rate)
      : letter(l), run(std::move(r)), port(p), slow_readers(slow), tunnel_rate(rate) {}
  const char letter;
  const std::string run;  // distinguishes this run's group keys
  const int port;
  const bool slow_readers;
  const double tunnel_rate;
  Clock::time_point end{};
  std::atomic<bool> stop{false};
  Counters n;

  std::string Tag(int g) const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d", letter, g);
    return buf;
  }
  std::string Key(int g) const {
    std::string key = "soak-" + run + "-" + Tag(g) + "-";
    key.resize(32, 'k');
    return key;
  }
  // A 16-byte tunnel id.
  std::string TunnelId(int g, const char* kind, int n) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "T%s-%s%06d", Tag(g).c_str(), kind, n);
    std::string id = buf;
    id.resize(load::kTunnelIdLength, '.');
    return id;
  }
};

// ---- head-only connections ----

// Registers kHeads clients in groups of their own, each then sending the head of a 1 MiB
// binary message and nothing more, and holds them until the round ends; none may be dropped (a
// round shorter than the 60 s read deadline).
void HeadsLoop(Round& r) {
  std::string head;
  head.push_back(static_cast<char>(0x82));
  head.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((uint64_t{1} << 20) >> (8 * i)));
  head.append("\x01\x02\x03\x04", 4);
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < kHeads && !r.stop.load(); ++i) {
    Identity me;
    me.id = r.Tag(99) + "-head" + std::to_string(i);
    me.mode = "use";
    auto c = RawClient::Connect("127.0.0.1", r.port);
    if (c == nullptr || !c->Handshake() ||
        !c->SendText(RegisterJSON(r.Key(99) + "-" + std::to_string(i), me)) || !c->SendRaw(head)) {
      Faults().Add("a head-only connection could not be set up");
      break;
    }
    heads.push_back(std::move(c));
  }
  r.n.heads = heads.size();
  while (!r.stop.load()) std::this_thread::sleep_for(Ms(50));
  for (auto& c : heads) {
    if (PeerClosed(c->fd())) r.n.heads_dropped++;
    SetReset(c->fd());
    c->Close();
  }
  if (r.n.heads_dropped > 0) {
    Faults().Add(std::to_string(r.n.heads_dropped.load()) +
                 " head-only connections were dropped during the round");
  }
}

// ---- tunnel ends ----

// The frames one end sends: their id, sizes and the times they were handed to the socket.
struct Stream {
  uint8_t id[load::kTunnelIdLength];
  uint64_t salt = 0;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> done{false};  // the sender has stopped
  std::mutex mu;
  std::deque<std::pair<uint64_t, Clock::time_point>> times;  // guarded by mu
};

// One client connection of a tunnel: a sender thread streams `out`, a reader thread checks
// the peer's frames and every text message.
struct End {
  Identity me;
  std::string label;  // for reports
  std::unique_ptr<load::Conn> conn;
  Stream out;
  Stream* in = nullptr;  // the peer's frames
  bool slow = false;
  std::vector<double>* latency = nullptr;  // where the reader's latencies go, under Counters::mu
  Counters* counters = nullptr;

  std::atomic<bool> stop_send{false};
  std::atomic<bool> stop_read{false};
  std::atomic<bool> ending{false};  // the soak is about to end this connection itself
  std::thread sender, reader;

  std::atomic<uint64_t> received{0};  // peer frames in order
  std::atomic<uint64_t> received_bytes{0};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> left;  // client_left ids seen; guarded by mu
};

void SendLoop(End* e, double rate) {
  Stream& s = e->out;
  const load::Pattern& pattern = load::Pattern::Get();
  std::vector<uint8_t> frame;
  Clock::time_point next = Clock::now();
  for (uint64_t seq = 0; !e->stop_send.load(); ++seq) {
    const size_t size = FrameSize(seq, s.salt);
    frame.resize(size);
    load::BuildPrefix(frame.data(), s.id, seq, size);
    std::memcpy(frame.data() + load::kPrefixLength, pattern.plain() + load::Pattern::Offset(seq),
                size - load::kPrefixLength);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.times.emplace_back(seq, Clock::now());
    }
    std::string err;
    if (!e->conn->Send(load::kBinary, frame.data(), size, &err)) {
      if (!e->ending.load()) {
        Faults().Add(e->label + ": sending frame " + std::to_string(seq) + " failed: " + err);
      }
      break;
    }
    s.sent.store(seq + 1);
    s.bytes.fetch_add(size);
    // Paced to `rate`; time lost while the relay pushed back is not made up in a burst.
    next += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(size) / rate));
    next = std::max(next, Clock::now() - 100ms);
    while (Clock::now() < next && !e->stop_send.load()) {
      std::this_thread::sleep_until(std::min(next, Clock::now() + 20ms));
    }
  }
  s.done.store(true);
}

// Handles one whole message that reached end `e`.
void OnMessage(End* e, const load::Message& m, uint64_t* next_seq) {
  if (m.opcode == load::kBinary) {
    const uint8_t* p = m.data.data();
    const size_t n = m.data.size();
    if (n < load::kPrefixLength || std::memcmp(p, e->in->id, load::kTunnelIdLength) != 0) {
      Faults().Add(e->label + " received a frame that is not its tunnel's (" + std::to_string(n) +
                   " bytes: " + Clip(std::string_view(reinterpret_cast<const char*>(p), n), 24) +
                   ")");
      return;
    }
    uint64_t seq;
    std::memcpy(&seq, p + load::kTunnelIdLength, 8);
    // A frame is checked whole (its size and checksums follow from its sequence number) before
    // its number counts, so a foreign or damaged frame cannot upset the order check.
    std::string err;
    if (n != FrameSize(seq, e->in->salt)) {
      Faults().Add(e->label + " received a damaged or foreign frame: " + std::to_string(n) +
                   " bytes claiming to be frame " + std::to_string(seq));
      return;
    }
    if (!load::CheckFrame(p, n, e->in->id, seq, &err)) {
      Faults().Add(e->label + " received a damaged or foreign frame: " + err);
      return;
    }
    if (seq < *next_seq) {
      Faults().Add(e->label + " received frame " + std::to_string(seq) + " again or out of " +
                   "order, after frame " + std::to_string(*next_seq - 1));
      return;
    }
    if (seq > *next_seq) {
      Faults().Add(e->label + " lost frames " + std::to_string(*next_seq) + " to " +
                   std::to_string(seq - 1));
    }
    *next_seq = seq + 1;
    Clock::time_point sent_at{};
    {
      std::lock_guard<std::mutex> lock(e->in->mu);
      auto& times = e->in->times;
      while (!times.empty() && times.front().first < seq) times.pop_front();
      if (!times.empty() && times.front().first == seq) {
        sent_at = times.front().second;
        times.pop_front();
      }
    }
    if (sent_at != Clock::time_point{}) {
      std::lock_guard<std::mutex> lock(e->counters->mu);
      e->latency->push_back(MsSince(sent_at));
    }
    e->received_bytes.fetch_add(n);
    e->received.store(*next_seq);
    return;
  }
  if (m.opcode == load::kText) {
    const std::string type = CheckText(e->me, m.text());
    if (type == "client_left") {
      std::lock_guard<std::mutex> lock(e->mu);
      e->left.insert(Field(m.text(), "client_id"));
    }
    return;
  }
  if (m.opcode == load::kClose && !e->ending.load()) {
    Faults().Add(e->label + ": the relay closed a tunnel end (close frame " +
                 std::to_string(m.data.size() >= 2 ? (m.data[0] << 8 | m.data[1]) : 1005) + ")");
  }
  // Pings are not answered: a tunnel end sends all the time, which keeps it alive, and a
  // reader never waits for the write lock its own sender may hold while the relay pushes back.
}

void ReadLoop(End* e) {
  load::Buffer buf(256 * 1024);
  load::Buffer& pending = e->conn->buffer();  // what came with the setup
  buf.Reserve(pending.size());
  std::memcpy(buf.data.data(), pending.begin(), pending.size());
  buf.w = pending.size();
  pending.r = pending.w = 0;
  load::Assembler assembler;
  load::Message m;
  uint64_t next_seq = 0;
  const int fd = e->conn->fd();
  Clock::time_point last = Clock::now();
  Clock::time_point read_at = Clock::now();
  bool stall_reported = false;
  while (!e->stop_read.load()) {
    std::string err;
    int rc;
    while ((rc = assembler.Next(&buf, &m, &err)) > 0) OnMessage(e, m, &next_seq);
    e->cv.notify_all();
    if (rc < 0) {
      Faults().Add(e->label + ": bad frames from the relay: " + err);
      return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (!stall_reported && e->in->sent.load() > next_seq && Clock::now() - last > kPatience) {
        stall_reported = true;
        Faults().Add(e->label + ": no frame for 30 s while " +
                     std::to_string(e->in->sent.load() - next_seq) + " were outstanding");
      }
      continue;
    }
    const size_t want = e->slow && !e->in->done.load() ? kSlowReadChunk : 256 * 1024;
    buf.Reserve(want);
    const ssize_t got = ::recv(fd, buf.data.data() + buf.w, want, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (!e->ending.load()) Faults().Add(e->label + ": the relay ended the connection");
      return;
    }
    buf.w += static_cast<size_t>(got);
    last = Clock::now();
    // A slow reader takes kSlowReadRate in small bites while its peer sends, and never stops;
    // once the peer has stopped it catches up at full speed.
    if (e->slow && !e->in->done.load()) {
      read_at += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(got) / kSlowReadRate));
      read_at = std::max(read_at, Clock::now() - 100ms);
      std::this_thread::sleep_until(read_at);
    }
  }
}

// Waits until `pred` (evaluated under e->mu) holds or the time-out passes.
bool WaitOn(End* e, Clock::duration timeout, const std::function<bool()>& pred) {
  std::unique_lock<std::mutex> lock(e->mu);
  return e->cv.wait_for(lock, timeout, pred);
}

// Reads at `conn` until a text message of type `want` arrives; checks every message.
bool AwaitText(load::Conn* conn, const Identity& me, const std::string& want, std::string* err) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  load::Message m;
  for (;;) {
    if (!conn->Read(&m, deadline, err)) return false;
    if (m.opcode == load::kClose) {
      *err = "closed by the relay while waiting for " + want;
      return false;
    }
    if (m.opcode != load::kText) {
      Faults().Add(me.id + " received a binary message before its tunnel existed");
      continue;
    }
    if (CheckText(me, m.text()) == want) return true;
  }
}

struct Tunnel {
  std::unique_ptr<End> share, use;
};

// Registers both ends (each confirmed by a JSON ping's answer) and grants the tunnel.
bool SetupTunnel(Round& r, int g, const std::string& share_id, const std::string& use_id,
                 const std::string& tunnel_id, Tunnel* t, std::string* err) {
  t->share = std::make_unique<End>();
  t->use = std::make_unique<End>();
  End* ends[2] = {t->share.get(), t->use.get()};
  for (End* e : ends) {
    const bool share = e == t->share.get();
    e->me = Identity{share ? share_id : use_id, r.Tag(g), share ? "share" : "use"};
    e->label = "tunnel end " + e->me.id;
    e->counters = &r.n;
    e->conn = std::make_unique<load::Conn>(true);
    std::memcpy(e->out.id, tunnel_id.data(), load::kTunnelIdLength);
    e->out.salt = std::hash<std::string>()(e->me.id);
    const bool dialed = e->conn->Dial("127.0.0.1", r.port, err);
    if (dialed) Owners().Note(e->conn->fd(), "tunnel end " + e->me.id);
    if (!dialed || !e->conn->SendText(RegisterJSON(r.Key(g), e->me), err) ||
        !e->conn->SendText("{\"type\":\"ping\"}", err) ||
        !AwaitText(e->conn.get(), e->me, "pong", err)) {
      *err = e->me.id + ": " + *err;
      return false;
    }
  }
  t->share->in = &t->use->out;
  t->use->in = &t->share->out;
  const std::string grant = "{\"type\":\"device_granted\",\"target_client\":\"" + use_id +
                            "\",\"bus_id\":\"1-1\",\"tunnel_id\":\"" + tunnel_id +
                            "\",\"request_id\":\"soak\",\"dev_id\":1,\"speed\":3,\"group\":\"" +
                            r.Tag(g) + "\"}";
  if (!t->share->conn->SendText(grant, err) ||
      !AwaitText(t->use->conn.get(), t->use->me, "device_granted", err)) {
    *err = "grant of " + tunnel_id + ": " + *err;
    return false;
  }
  return true;
}

void StartEnd(End* e, double rate) {
  timeval tv{30, 0};  // a relay that takes nothing for 30 s fails the sender
  ::setsockopt(e->conn->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (e->slow) {
    int small = 32 * 1024;
    ::setsockopt(e->conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  e->reader = std::thread(ReadLoop, e);
  e->sender = std::thread(SendLoop, e, rate);
}

void StopSending(End* e) {
  e->stop_send.store(true);
  if (e->sender.joinable()) e->sender.join();
}

void StopReading(End* e) {
  e->stop_read.store(true);
  if (e->reader.joinable()) e->reader.join();
}

// Stops `e` and leaves with a close frame.
void Finish(End* e) {
  e->ending.store(true);
  StopSending(e);
  StopReading(e);
  std::string err;
  const uint8_t code[2] = {0x03, 0xe8};  // 1000
  (void)e->conn->Send(load::kClose, code, sizeof code, &err);
  e->conn.reset();
}

// Waits until `e` has every frame its peer sent, for as long as frames keep arriving (a slow
// reader's backlog on a busy machine takes what it takes); reports what is missing once none
// has arrived for kPatience.
void ExpectAllFrames(End* e, const char* context) {
  const uint64_t want = e->in->sent.load();
  for (uint64_t had = e->received.load(); had < want; had = e->received.load()) {
    if (!WaitOn(e, kPatience, [&] { return e->received.load() > had; })) break;
  }
  if (e->received.load() >= want) return;
  Faults().Add(e->label + ": " + std::to_string(want - e->received.load()) + " of " +
               std::to_string(want) + " frames did not arrive " + context);
}

// ---- churning clients ----

void Leave(Round& r, RawClient& c, const Identity& me, std::mt19937_64& rng) {
  const int kind = static_cast<int>(rng() % 10);
  if (kind <= 5) {  // a close frame: 1000, 1001 or an application code with a reason
    const int code = kind <= 3 ? 1000 : kind == 4 ? 1001 : 4000;
    c.SendClose(code, code == 4000 ? "soak: leaving" : "");
    r.n.leave_close++;
    const Clock::time_point deadline = Clock::now() + kPatience;
    for (;;) {
      auto m = c.ReadMessage(std::chrono::ceil<Ms>(deadline - Clock::now()));
      if (!m) {
        if (!PeerClosed(c.fd())) Faults().Add(me.id + ": no answer to its close frame within 30 s");
        return;
      }
      if (m->opcode == testing::kOpClose) break;
      if (m->opcode == testing::kOpText) CheckText(me, m->data);
    }
    if (!c.WaitForEof(kPatience)) {
      Faults().Add(me.id + ": the connection was not closed within 30 s of the close handshake");
    }
  } else if (kind <= 7) {  // vanishes with a FIN, without a close frame
    r.n.leave_fin++;
    c.ShutdownWrite();
    if (!c.WaitForEof(kPatience)) {
      Faults().Add(me.id + ": the connection was not closed within 30 s of its FIN");
    }
  } else if (kind == 8 || !r.slow_readers) {  // vanishes with a reset
    SetReset(c.fd());
    r.n.leave_reset++;
  } else {  // hangs: neither reads nor writes for a while, then vanishes
    r.n.leave_hang++;
    std::this_thread::sleep_for(MsOf(std::uniform_real_distribution<double>(1000, 4000)(rng)));
  }
  c.Close();
}

void ChurnClient(Round& r, int g, int slot, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto uniform = [&](double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(rng);
  };
  for (int life = 0; !r.stop.load(); ++life) {
    Identity me{r.Tag(g) + "-c" + std::to_string(slot) + "-" + std::to_string(life), r.Tag(g),
                rng() % 10 < 3 ? "share" : "use"};
    auto c = Open(r.port, "churn " + me.id);
    if (!c || !c->Handshake()) {
      Faults().Add(me.id + ": no WebSocket connection to the relay");
      std::this_thread::sleep_for(200ms);
      continue;
    }
    if (!c->SendText(RegisterJSON(r.Key(g), me))) {
      Faults().Add(me.id + ": could not send its registration");
      continue;
    }
    r.n.joins++;
    std::vector<std::string> shares;  // sharing members it heard of
    std::set<std::string> asked;      // request ids awaiting an answer
    uint64_t pings = 0, pongs = 0, seq = 0;
    bool dropped = false;
    const Clock::time_point leave_at = Clock::now() + MsOf(uniform(300, 4000));
    while (!dropped && !r.stop.load() && Clock::now() < leave_at) {
      const Clock::time_point act_at = std::min(leave_at, Clock::now() + MsOf(uniform(20, 250)));
      for (Clock::time_point now; (now = Clock::now()) < act_at;) {
        auto m = c->ReadMessage(std::chrono::ceil<Ms>(act_at - now));
        if (!m) {
          if (PeerClosed(c->fd())) {
            Faults().Add(me.id + ": the relay ended the connection of a client that reads");
            dropped = true;
          }
          break;
        }
        if (m->opcode == testing::kOpClose) {
          Faults().Add(me.id + ": the relay sent a close frame to a well-behaved client");
          dropped = true;
          break;
        }
        if (m->opcode != testing::kOpText) {
          Faults().Add(me.id + " received a binary message but is no tunnel end");
          continue;
        }
        r.n.texts++;
        const std::string type = CheckText(me, m->data);
        if (type == "client_joined" && Field(m->data, "mode") == "share") {
          shares.push_back(Field(m->data, "client_id"));
        } else if (type == "client_left") {
          std::erase(shares, Field(m->data, "client_id"));
        } else if (type == "pong") {
          if (++pongs > pings) Faults().Add(me.id + " received more pongs than it sent pings");
        } else if (type == "request_device") {
          c->SendText("{\"type\":\"device_denied\",\"target_client\":\"" +
                      Field(m->data, "from_client") + "\",\"bus_id\":\"" +
                      Field(m->data, "bus_id") + "\",\"request_id\":\"" +
                      Field(m->data, "request_id") + "\",\"reason\":\"busy\",\"group\":\"" +
                      me.group + "\"}");
        } else if (type == "device_denied") {
          if (asked.erase(Field(m->data, "request_id")) == 0) {
            Faults().Add(me.id +
                         " received a denial of a request it did not make: " + Clip(m->data));
          }
          r.n.denials++;
        }
      }
      if (dropped || Clock::now() < act_at) continue;
      const int action = static_cast<int>(rng() % 10);
      bool ok = true;
      if (action < 3 && me.mode == "share") {
        std::string list = "{\"type\":\"device_list\",\"group\":\"" + me.group + "\",\"from\":\"" +
                           me.id + "\",\"seq\":" + std::to_string(seq++) + ",\"devices\":[";
        const int devices = static_cast<int>(rng() % 40);
        for (int d = 0; d < devices; ++d) {
          list += (d ? ",{\"bus_id\":\"1-" : "{\"bus_id\":\"1-") + std::to_string(d) +
                  "\",\"dev_id\":" + std::to_string(rng() % 100000) +
                  ",\"name\":\"soak device with a long descriptive name\"}";
        }
        ok = c->SendText(list + "]}\n");
        r.n.lists++;
      } else if (action < 6 && me.mode == "use" && !shares.empty()) {
        const std::string rid = me.id + "-r" + std::to_string(seq++);
        asked.insert(rid);
        ok = c->SendText("{\"type\":\"request_device\",\"target_client\":\"" +
                         shares[rng() % shares.size()] + "\",\"bus_id\":\"1-1\",\"request_id\":\"" +
                         rid + "\"}");
        r.n.requests++;
      } else if (action < 8) {
        ++pings;
        ok = c->SendText("{\"type\":\"ping\"}");
        r.n.pings++;
      } else if (action == 8) {
        ok = c->SendText("{\"type\":\"device_released\",\"group\":\"" + me.group +
                         "\",\"from\":\"" + me.id + "\",\"bus_id\":\"1-1\"}");
      }
      if (!ok) {
        Faults().Add(me.id + ": a send to the relay failed");
        dropped = true;
      }
    }
    if (!dropped) Leave(r, *c, me, rng);
    std::this_thread::sleep_for(MsOf(uniform(0, 300)));
  }
}

// ---- garbage ----

// Reads until a close frame or the end of the stream; checks text messages on the way. Returns
// the close code (0 when the stream ended without one, -1 on time-out).
int AwaitClose(RawClient& c, const Identity& me) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  for (;;) {
    auto f = c.ReadFrame(std::chrono::ceil<Ms>(deadline - Clock::now()));
    if (!f) return PeerClosed(c.fd()) ? 0 : -1;
    if (f->opcode == testing::kOpClose) return f->CloseCode();
    if (f->opcode == testing::kOpText) CheckText(me, f->payload);
    if (f->opcode == testing::kOpBinary) {
      Faults().Add(me.id + " received a binary message but is no tunnel end");
    }
  }
}

// Sends a JSON ping and reads until its pong; false if none comes.
bool Barrier(RawClient& c, const Identity& me) {
  if (!c.SendText("{\"type\":\"ping\"}")) return false;
  const Clock::time_point deadline = Clock::now() + kPatience;
  for (;;) {
    auto m = c.ReadMessage(std::chrono::ceil<Ms>(deadline - Clock::now()));
    if (!m || m->opcode == testing::kOpClose) return false;
    if (m->opcode != testing::kOpText) {
      Faults().Add(me.id + " received a binary message but is no tunnel end");
      continue;
    }
    if (CheckText(me, m->data) == "pong") return true;
  }
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

// One garbage connection of kind `kind`, as client number `n` of a long tunnel's group (so a
// misrouted frame or notice would reach a tunnel end).
void GarbageOnce(Round& r, int kind, int n, std::mt19937_64& rng) {
  const int g = static_cast<int>(rng() % kTunnels);
  Identity me{r.Tag(g) + "-x" + std::to_string(n), r.Tag(g), rng() % 2 ? "share" : "use"};
  auto c = Open(r.port, "garbage case " + std::to_string(kind) + " " + me.id);
  if (!c) {
    Faults().Add(me.id + ": no TCP connection to the relay");
    return;
  }
  r.n.garbage++;
  if (kind == 0) {  // a request line that is no HTTP
    c->SendRaw("\x01\x02soak " + std::to_string(rng()) + "\r\n\r\n");
    auto resp = c->ReadHttpResponse(kPatience);
    if (!resp || resp->status != 400) Faults().Add("a garbage request line was not answered 400");
    return;
  }
  if (!c->Handshake()) {
    Faults().Add(me.id + ": no WebSocket connection to the relay");
    return;
  }
  auto expect_error = [&](const std::string& first, const char* message) {
    c->SendText(first);
    auto m = c->ReadMessage(kPatience);
    const std::string want = std::string("{\"type\":\"error\",\"message\":\"") + message + "\"}\n";
    if (!m || m->data != want) {
      Faults().Add(std::string("a bad registration was not answered \"") + message + "\"");
    } else if (!c->WaitForEof(kPatience)) {
      Faults().Add("the connection of a bad registration was not closed");
    }
  };
  if (kind == 1) return expect_error("not json " + std::to_string(rng()), "invalid registration");
  if (kind == 2) {
    return expect_error(
        "{\"type\":\"register\",\"hash\":\"\",\"mode\":\"use\",\"client_id\":\"x\"}",
        "missing required fields");
  }
  if (!c->SendText(RegisterJSON(r.Key(g), me)) || !Barrier(*c, me)) {
    Faults().Add(me.id + ": no pong after its registration");
    return;
  }
  // Protocol faults, each answered with a close frame of its code.
  std::string bytes;
  int want = 1002;
  const char* what = "";
  switch (kind) {
    case 3:
      what = "an unmasked frame";
      bytes = c->EncodeFrame(testing::kOpText, "{}", true, false);
      break;
    case 4:
      what = "a frame with RSV1";
      bytes = c->EncodeFrame(testing::kOpBinary, RandomBytes(rng, 20), true, true, 4);
      break;
    case 5:
      what = "opcode 3";
      bytes = c->EncodeFrame(3, "x");
      break;
    case 6:
      what = "a ping of 126 bytes";
      bytes = c->EncodeFrame(testing::kOpPing, std::string(126, 'p'));
      break;
    case 7:
      what = "a fragmented ping";
      bytes = c->EncodeFrame(testing::kOpPing, "p", false);
      break;
    case 8:
      what = "a continuation frame with no message open";
      bytes = c->EncodeFrame(testing::kOpContinuation, "x");
      break;
    case 9:
      what = "close code 999";
      bytes = c->EncodeFrame(testing::kOpClose, std::string("\x03\xe7", 2));
      break;
    case 10: {
      what = "a message over 1 MiB";
      want = 1009;
      uint8_t head[load::kMaxHeader];
      const size_t h = load::BuildHeader(head, load::kBinary, (1u << 20) + 1, true);
      bytes.assign(reinterpret_cast<char*>(head), h);
      bytes += RandomBytes(rng, 4096);
      break;
    }
    default: {  // noise the relay must drop without a word, then a normal close
      r.n.garbage_noise++;
      const int other = (g + 1 + static_cast<int>(rng() % (kTunnels - 1))) % kTunnels;
      const std::string own_tunnel = r.TunnelId(g, "lt", g);
      const std::string foreign_tunnel = r.TunnelId(other, "lt", other);
      const std::vector<std::string> texts = {
          "not json " + RandomBytes(rng, 8),
          "{\"type\":\"no_such_type\"}",
          "[1,2,3]",
          "{\"type\":\"device_granted\",\"target_client\":\"" + r.Tag(g) +
              "-tu\",\"tunnel_id\":\"" + r.TunnelId(g, "xx", n) + "\",\"dev_id\":-1}",
          "{\"type\":\"request_device\",\"target_client\":\"" + r.Tag(g) +
              "-ts\",\"bus_id\":\"9-9\",\"request_id\":\"garbage\"}",
          "{\"type\":\"device_list\",\"group\":\"" + me.group + "\",\"from\":\"" + me.id +
              "\",\"devices\":[{\"bus_id\":\"0-0\"}]}",
      };
      for (const std::string& t : texts) c->SendText(t);
      c->SendBinary(RandomBytes(rng, 15));
      c->SendBinary(RandomBytes(rng, 16 + rng() % 2000));
      // Frames naming a real tunnel, from a client that is neither of its ends: dropped.
      c->SendBinary(own_tunnel + RandomBytes(rng, 40 + rng() % 4000));
      c->SendBinary(foreign_tunnel + RandomBytes(rng, 40 + rng() % 4000));
      if (!Barrier(*c, me)) Faults().Add(me.id + ": no pong after sending noise");
      c->SendClose(1000);
      if (AwaitClose(*c, me) != 1000) {
        Faults().Add(me.id + ": its close frame 1000 was not answered with 1000");
      }
      return;
    }
  }
  c->SendRaw(bytes);
  const int got = AwaitClose(*c, me);
  if (got != want) {
    Faults().Add(std::string(what) + " was answered with " +
                 (got < 0    ? "nothing within 30 s"
                  : got == 0 ? "no close frame"
                             : "close " + std::to_string(got)) +
                 ", not close " + std::to_string(want));
  }
  if (got > 0 && !c->WaitForEof(kPatience)) {
    Faults().Add(std::string("the connection was not closed after ") + what);
  }
}

void GarbageLoop(Round& r, int loop, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int n = 0; !r.stop.load(); ++n) {
    GarbageOnce(r, static_cast<int>(rng() % 13), loop * 100000 + n, rng);
    std::this_thread::sleep_for(MsOf(std::uniform_real_distribution<double>(20, 120)(rng)));
  }
}

// ---- ping floods ----

void FloodLoop(Round& r, int g, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int life = 0; !r.stop.load(); ++life) {
    Identity me{r.Tag(g) + "-f" + std::to_string(life), r.Tag(g), "use"};
    auto c = Open(r.port, "ping flood " + me.id);
    if (!c || !c->Handshake() || !c->SendText(RegisterJSON(r.Key(g), me)) || !Barrier(*c, me)) {
      Faults().Add(me.id + ": could not join to flood");
      std::this_thread::sleep_for(200ms);
      continue;
    }
    uint64_t sent = 0, last_pong = 0;
    Clock::time_point next = Clock::now();
    const Clock::time_point leave_at = Clock::now() + 5s;
    while (!r.stop.load() && Clock::now() < leave_at) {
      // A burst: 100 WebSocket pings and 100 JSON pings in one write.
      std::string burst;
      for (int k = 0; k < 100; ++k) {
        std::string payload = "flood-" + std::to_string(++sent) + "-";
        payload.resize(std::min<size_t>(125, payload.size() + rng() % 100), 'f');
        burst += c->EncodeFrame(testing::kOpPing, payload);
        burst += c->EncodeFrame(testing::kOpText, "{\"type\":\"ping\"}");
      }
      if (!c->SendRaw(burst, kPatience)) {
        Faults().Add(me.id + ": the relay stopped taking a ping flood");
        break;
      }
      r.n.ws_pings += 100;
      r.n.json_pings += 100;
      // Every JSON ping is answered; WebSocket pongs come in order, each for a ping sent.
      int json_pongs = 0;
      const Clock::time_point deadline = Clock::now() + kPatience;
      while (json_pongs < 100) {
        auto f = c->ReadFrame(std::chrono::ceil<Ms>(deadline - Clock::now()));
        if (!f) {
          Faults().Add(me.id + ": " + std::to_string(100 - json_pongs) +
                       " JSON pings of a burst were not answered within 30 s");
          break;
        }
        if (f->opcode == testing::kOpPong) {
          const uint64_t k = std::strtoull(f->payload.c_str() + 6, nullptr, 10);
          if (!f->payload.starts_with("flood-") || k <= last_pong || k > sent) {
            Faults().Add(me.id + " received pong \"" + Clip(f->payload, 40) + "\" after pong " +
                         std::to_string(last_pong) + " of " + std::to_string(sent) + " pings");
          }
          last_pong = std::max(last_pong, k);
          r.n.ws_pongs++;
        } else if (f->opcode == testing::kOpText) {
          if (CheckText(me, f->payload) == "pong") {
            ++json_pongs;
            r.n.json_pongs++;
          }
        } else if (f->opcode == testing::kOpClose) {
          Faults().Add(me.id + ": the relay closed a ping flood's connection");
          break;
        }
      }
      if (json_pongs < 100) break;
      next += 50ms;
      std::this_thread::sleep_until(next);
    }
    c->SendClose(1000);
    AwaitClose(*c, me);
  }
}

// ---- a flood of tiny device lists ----

// A sharer streams {"type":"device_list"}, 2,000 in each write, into group g, whose members read
// everything, while a tunnel in group g + 1 sends 64 B back and forth (2 ms apart). A loop hands
// out a bounded share of a read per turn, so the round trip stays short however many lists one
// read holds. Checked: every member gets every list; the worst round trip stays under
// kListFloodWorstMs (generous: a loaded machine is slower, a relay without the bound is not
// much slower at this size, so this catches a relay that lets the flood hold a loop for good).
void ListFloodLoop(Round& r, int g) {
  const std::string list = "{\"type\":\"device_list\"}";
  std::string err;
  auto join = [&](const Identity& me, std::unique_ptr<load::Conn>* c) {
    *c = std::make_unique<load::Conn>(true);
    const bool dialed = (*c)->Dial("127.0.0.1", r.port, &err);
    if (dialed) Owners().Note((*c)->fd(), "list flood " + me.id);
    return dialed && (*c)->SendText(RegisterJSON(r.Key(g), me), &err) &&
           (*c)->SendText("{\"type\":\"ping\"}", &err) && AwaitText(c->get(), me, "pong", &err);
  };
  std::vector<std::unique_ptr<load::Conn>> members(kListMembers);
  for (int i = 0; i < kListMembers; ++i) {
    if (!join(Identity{r.Tag(g) + "-lm" + std::to_string(i), r.Tag(g), "use"}, &members[i])) {
      Faults().Add("list flood: a member could not join: " + err);
      return;
    }
  }
  std::unique_ptr<load::Conn> sharer;
  Tunnel probe;
  if (!join(Identity{r.Tag(g) + "-ls", r.Tag(g), "share"}, &sharer) ||
      !SetupTunnel(r, g + 1, r.Tag(g + 1) + "-ps", r.Tag(g + 1) + "-pu", r.TunnelId(g + 1, "lf", 0),
                   &probe, &err)) {
    Faults().Add("list flood: setup: " + err);
    return;
  }
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> sending_done{false};
  std::vector<std::atomic<uint64_t>> got(kListMembers);
  std::vector<std::thread> readers;
  for (int i = 0; i < kListMembers; ++i) {
    readers.emplace_back([&, i] {
      load::Message m;
      std::string e;
      for (;;) {
        if (sending_done.load() && got[i].load() >= sent.load()) return;
        if (!members[i]->Read(&m, Clock::now() + 200ms, &e)) {
          if (!members[i]->timed_out()) {
            Faults().Add("list flood member " + std::to_string(i) + ": " + e);
            return;
          }
          if (sending_done.load() && Clock::now() > r.end + kPatience) return;  // counted below
          continue;
        }
        if (m.opcode == load::kText && m.text() == list) got[i].fetch_add(1);
      }
    });
  }
  // The tunnel's far end echoes what it reads.
  std::thread echo([&] {
    load::Message m;
    std::string e;
    while (!sending_done.load()) {
      if (!probe.use->conn->Read(&m, Clock::now() + 200ms, &e)) {
        if (probe.use->conn->timed_out()) continue;
        Faults().Add("list flood tunnel: " + e);
        return;
      }
      if (m.opcode == load::kBinary &&
          !probe.use->conn->Send(load::kBinary, m.data.data(), m.data.size(), &e)) {
        Faults().Add("list flood tunnel: " + e);
        return;
      }
    }
  });
  std::thread rtt([&] {
    std::vector<uint8_t> frame(64, 'p');
    std::memcpy(frame.data(), probe.share->out.id, load::kTunnelIdLength);
    load::Message m;
    std::string e;
    while (!r.stop.load()) {
      const Clock::time_point t0 = Clock::now();
      if (!probe.share->conn->Send(load::kBinary, frame.data(), frame.size(), &e) ||
          !probe.share->conn->Read(&m, t0 + kPatience, &e)) {
        Faults().Add("list flood tunnel: no echo within 30 s: " + e);
        return;
      }
      r.n.flood_worst_ms = std::max(r.n.flood_worst_ms, MsSince(t0));
      r.n.flood_rounds++;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::string burst;
  for (int k = 0; k < 2000; ++k) {
    uint8_t head[load::kMaxHeader];
    const size_t h = load::BuildHeader(head, load::kText, list.size(), true);
    std::string frame(reinterpret_cast<const char*>(head), h);
    frame += list;
    load::MaskBytes(reinterpret_cast<uint8_t*>(frame.data()) + h, list.size(), 0);
    burst += frame;
  }
  timeval tv{30, 0};
  ::setsockopt(sharer->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!r.stop.load()) {
    iovec iov{burst.data(), burst.size()};
    if (!load::WriteAll(sharer->fd(), &iov, 1, &err)) {
      Faults().Add("list flood: the relay stopped taking lists: " + err);
      break;
    }
    sent.fetch_add(2000);
  }
  sending_done.store(true);
  rtt.join();
  for (auto& t : readers) t.join();
  echo.join();
  r.n.flood_lists = sent.load();
  for (int i = 0; i < kListMembers; ++i) {
    if (got[i].load() != sent.load()) {
      Faults().Add("list flood member " + std::to_string(i) + " got " +
                   std::to_string(got[i].load()) + " of " + std::to_string(sent.load()) + " lists");
    }
  }
  if (r.n.flood_worst_ms > kListFloodWorstMs) {
    Faults().Add("list flood: the tunnel's worst round trip took " +
                 std::to_string(static_cast<int>(r.n.flood_worst_ms)) + " ms");
  }
}

// ---- vanishing peers ----

// Tunnels set up again and again in group g; each time one end vanishes mid-stream.
void VanishLoop(Round& r, int g, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int cycle = 0;; ++cycle) {
    // A hung peer takes the longest: it is dropped only once the relay gives up writing to it.
    const int kinds = r.slow_readers ? 3 : 2;
    int kind = (cycle + g) % kinds;
    const auto left = r.end - Clock::now();
    if (r.stop.load() || left < 3s) break;
    if (kind == 2 && left < 35s) kind = cycle % 2;
    Tunnel t;
    std::string err;
    const std::string n = std::to_string(cycle);
    if (!SetupTunnel(r, g, r.Tag(g) + "-vs" + n, r.Tag(g) + "-vu" + n, r.TunnelId(g, "vt", cycle),
                     &t, &err)) {
      Faults().Add("vanishing tunnel setup: " + err);
      std::this_thread::sleep_for(1s);
      continue;
    }
    for (End* e : {t.share.get(), t.use.get()}) {
      e->label = "vanishing-tunnel end " + e->me.id;
      e->latency = &r.n.fast_latency_ms;
      StartEnd(e, r.tunnel_rate);
    }
    std::this_thread::sleep_for(MsOf(std::uniform_real_distribution<double>(1000, 4000)(rng)));
    End* victim = rng() % 2 ? t.share.get() : t.use.get();
    End* survivor = victim == t.share.get() ? t.use.get() : t.share.get();
    victim->ending.store(true);
    StopSending(victim);
    const Clock::time_point gone = Clock::now();
    const char* how = kind == 0 ? "FIN" : kind == 1 ? "reset" : "hang";
    if (kind == 0) {
      // Ends its side of the stream and reads on until the relay closes (closing a socket
      // with unread input would send a reset instead).
      ::shutdown(victim->conn->fd(), SHUT_WR);
    } else {
      StopReading(victim);
      if (kind == 1) {
        SetReset(victim->conn->fd());
        victim->conn.reset();  // closes the socket
      }
    }
    (kind == 0 ? r.n.vanish_fin : kind == 1 ? r.n.vanish_reset : r.n.vanish_hang)++;
    const bool noticed =
        WaitOn(survivor, kPatience, [&] { return survivor->left.count(victim->me.id) > 0; });
    if (kind == 2) {
      if (noticed) {
        r.n.hang_dropped++;
        std::lock_guard<std::mutex> lock(r.n.mu);
        r.n.hang_drop_s.push_back(MsSince(gone) / 1000);
      }
    } else if (!noticed) {
      Faults().Add(survivor->label + " was not told within 30 s that its peer left with a " + how);
    }
    // What the victim sent before a FIN or a hang is delivered; a reset may discard the
    // relay's unread input, so then only order and integrity are checked.
    if (kind != 1) ExpectAllFrames(survivor, (std::string("before its peer's ") + how).c_str());
    Finish(survivor);
    StopReading(victim);
    victim->conn.reset();
  }
}

// ---- a round ----

struct LongTunnel {
  Tunnel t;
  bool slow = false;
};

bool RunRound(Round& r, double seconds, uint64_t seed, std::vector<LongTunnel>* tunnels) {
  std::mt19937_64 rng(seed);
  r.end = Clock::now() +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  tunnels->resize(kTunnels);
  for (int g = 0; g < kTunnels; ++g) {
    LongTunnel& lt = (*tunnels)[g];
    std::string err;
    if (!SetupTunnel(r, g, r.Tag(g) + "-ts", r.Tag(g) + "-tu", r.TunnelId(g, "lt", g), &lt.t,
                     &err)) {
      Faults().Add("tunnel setup: " + err);
      return false;
    }
    lt.slow = r.slow_readers && g < kSlowTunnels;
    lt.t.use->slow = lt.slow;
    lt.t.use->latency = lt.slow ? &r.n.slow_latency_ms : &r.n.fast_latency_ms;
    lt.t.share->latency = &r.n.fast_latency_ms;
    if (lt.slow) lt.t.use->label += " (slow reader)";
    StartEnd(lt.t.share.get(), r.tunnel_rate);
    StartEnd(lt.t.use.get(), r.tunnel_rate);
  }
  std::vector<std::thread> threads;
  for (int g = 0; g < kGroups; ++g) {
    for (int s = 0; s < kChurnPerGroup; ++s)
      threads.emplace_back(ChurnClient, std::ref(r), g, s, rng());
  }
  for (int i = 0; i < kVanishLoops; ++i)
    threads.emplace_back(VanishLoop, std::ref(r), kTunnels + i, rng());
  for (int i = 0; i < kFlooders; ++i) {
    threads.emplace_back(FloodLoop, std::ref(r), kTunnels + kVanishLoops + i, rng());
  }
  for (int i = 0; i < kGarbageLoops; ++i) threads.emplace_back(GarbageLoop, std::ref(r), i, rng());
  if (seconds < 50) threads.emplace_back(HeadsLoop, std::ref(r));
  threads.emplace_back(ListFloodLoop, std::ref(r), kGroups);

  std::this_thread::sleep_until(r.end);  // the length of the round
  r.stop.store(true);
  const Clock::time_point stopping = Clock::now();
  for (auto& t : threads) t.join();
  r.n.stop_s = MsSince(stopping) / 1000;
  // The long tunnels stop sending, deliver what is in flight, and close.
  for (auto& lt : *tunnels) {
    for (End* e : {lt.t.share.get(), lt.t.use.get()}) {
      e->ending.store(true);
      e->stop_send.store(true);
    }
  }
  for (auto& lt : *tunnels) {
    StopSending(lt.t.share.get());
    StopSending(lt.t.use.get());
  }
  for (auto& lt : *tunnels) {
    ExpectAllFrames(lt.t.share.get(), "by the end of the round");
    ExpectAllFrames(lt.t.use.get(), "by the end of the round");
  }
  for (auto& lt : *tunnels) {
    Finish(lt.t.share.get());
    Finish(lt.t.use.get());
  }
  r.n.drain_s = MsSince(stopping) / 1000 - r.n.stop_s;
  return true;
}

// ---- /health ----

struct HealthProbe {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> latency_ms;  // guarded by mu
  std::atomic<uint64_t> failed{0};
};

void HealthLoop(int port, HealthProbe* h) {
  Clock::time_point next = Clock::now();
  while (!h->stop.load()) {
    const Clock::time_point t0 = Clock::now();
    std::optional<testing::HttpResponse> resp;
    {  // closed before the pause, so that no probe is open between probes
      auto c = Open(port, "/health probe");
      if (c && c->SendRaw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        resp = c->ReadHttpResponse(kPatience);
      }
    }
    const double ms = MsSince(t0);
    if (!resp || resp->status != 200 || resp->body != "{\"status\":\"ok\"}\n" ||
        resp->Header("Content-Type") != "application/json") {
      if (h->failed++ < 5) {
        Faults().Add("/health was not answered with 200 and {\"status\":\"ok\"} (" +
                     (resp ? std::to_string(resp->status) + " " + Clip(resp->body) : "no reply") +
                     ")");
      }
    }
    {
      std::lock_guard<std::mutex> lock(h->mu);
      h->latency_ms.push_back(ms);
    }
    next += kHealthPeriod;
    next = std::max(next, Clock::now());
    std::this_thread::sleep_until(next);
  }
}

// ---- resources ----

// Samples the relay every 200 ms and keeps the highest figures in the current round's counters.
struct Peak {
  std::atomic<bool> stop{false};
  std::atomic<Counters*> round{nullptr};
};

void PeakLoop(pid_t pid, Peak* p) {
  while (!p->stop.load()) {
    ProcSample s = SampleProcess(pid);
    Counters* n = p->round.load();
    if (s.ok && n != nullptr) {
      n->peak_threads.store(std::max(n->peak_threads.load(), s.threads));
      n->peak_fds.store(std::max(n->peak_fds.load(), s.fds));
      n->peak_rss_kb.store(std::max(n->peak_rss_kb.load(), s.rss_kb));
    }
    std::this_thread::sleep_for(200ms);
  }
}

// Waits (polling /proc, up to 30 s) until the relay runs exactly the threads and holds exactly
// the descriptors of `idle` (a /health probe in flight adds one of each for a moment), then
// (up to 30 s more) until its resident memory stops falling (two samples a second apart within
// 1%). Returns the threads and descriptors of the first sample that matched, or of the
// last one at the deadline, and the last resident size.
ProcSample WaitForTeardown(pid_t pid, const ProcSample& idle) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  ProcSample s = SampleProcess(pid);
  while (Clock::now() < deadline && !(s.ok && s.threads == idle.threads && s.fds == idle.fds)) {
    std::this_thread::sleep_for(100ms);
    s = SampleProcess(pid);
  }
  const Clock::time_point settled = Clock::now() + kPatience;
  std::deque<uint64_t> window{s.rss_kb};  // the last samples, a second apart
  while (s.ok && Clock::now() < settled) {
    std::this_thread::sleep_for(1s);
    const ProcSample now = SampleProcess(pid);
    s.ok = now.ok;
    s.rss_kb = now.rss_kb;
    window.push_back(now.rss_kb);
    if (window.size() > 4) window.pop_front();
    if (window.size() == 4 && now.rss_kb * 100 >= window.front() * 99) break;
  }
  return s;
}

// A burst through one of the relay's send queues, once everyone has left: the using end of a
// tunnel takes nothing until 2 MiB have been sent to it, then reads them. The relay gives the
// memory its allocator holds free back to the system once every send queue has been empty for
// a second; what the last connections of a round free after that would otherwise stay
// resident until the next burst, by chance of timing. False (with a violation) if the burst
// did not get through.
bool QueueBurst(int port, const std::string& key, const std::string& tag) {
  constexpr int kBurstFrames = 12;  // 12 MiB: more than the sockets on the way hold
  const Identity share{tag + "-bs", tag, "share"}, use{tag + "-bu", tag, "use"};
  auto s = Open(port, "queue burst " + share.id);
  auto u = RawClient::Connect("127.0.0.1", port, kPatience, 4096);
  if (u) Owners().Note(u->fd(), "queue burst " + use.id);
  const std::string tid = (tag + "-burst-tunnel....").substr(0, load::kTunnelIdLength);
  const std::string frame = tid + std::string((1 << 20) - tid.size(), 'b');
  bool ok = s && u && s->Handshake() && u->Handshake() && s->SendText(RegisterJSON(key, share)) &&
            Barrier(*s, share) && u->SendText(RegisterJSON(key, use)) && Barrier(*u, use) &&
            s->SendText("{\"type\":\"device_granted\",\"target_client\":\"" + use.id +
                        "\",\"bus_id\":\"1-1\",\"tunnel_id\":\"" + tid +
                        "\",\"request_id\":\"burst\",\"dev_id\":1,\"speed\":3,\"group\":\"" + tag +
                        "\"}") &&
            Barrier(*s, share);
  if (ok) {
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      bool all = true;
      for (int k = 0; k < kBurstFrames && all; ++k) all = s->SendBinary(frame);
      sent.store(all);
    });
    // The using end takes nothing for half a second: the relay queues what the sockets on the
    // way do not hold.
    std::this_thread::sleep_for(500ms);
    int frames = 0;
    for (const Clock::time_point deadline = Clock::now() + kPatience;
         frames < kBurstFrames && Clock::now() < deadline;) {
      auto m = u->ReadMessage(kPatience);
      if (!m) break;
      if (m->opcode == testing::kOpBinary) {
        frames += m->data == frame;
      } else if (m->opcode == testing::kOpText) {
        CheckText(use, m->data);
      }
    }
    sender.join();
    ok = sent.load() && frames == kBurstFrames;
  }
  if (!ok) Faults().Add("the queue burst after a round did not get through");
  for (auto* c : {s.get(), u.get()}) {
    if (c == nullptr) continue;
    c->SendClose(1000);
    c->WaitForEof(kPatience);
  }
  return ok;
}

// The relay's working state after the warm-up round, the reference for the main rounds: polls
// /proc in windows of a second until the fewest threads and descriptors of a window (a /health
// probe in flight adds one of each for a moment) and the resident size stop changing from one
// window to the next, or 20 s have passed. Threads and descriptors the relay keeps once it has
// been used (a writer pool, its epoll descriptor) belong to it; connections left open do not,
// and are reported by the caller.
ProcSample SettleAfterWarmup(pid_t pid) {
  const Clock::time_point deadline = Clock::now() + 20s;
  ProcSample prev;
  for (;;) {
    ProcSample w;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      const ProcSample s = SampleProcess(pid);
      if (!s.ok) return s;
      if (!w.ok || s.threads < w.threads) w.threads = s.threads;
      if (!w.ok || s.fds < w.fds) w.fds = s.fds;
      w.rss_kb = s.rss_kb;
      w.ok = true;
    }
    const bool steady = prev.ok && w.threads == prev.threads && w.fds == prev.fds &&
                        w.rss_kb * 100 >= prev.rss_kb * 99 && w.rss_kb * 100 <= prev.rss_kb * 101;
    if (steady || Clock::now() >= deadline) return w;
    prev = w;
  }
}

// The relay's TCP connections other than its listener, ignoring a /health probe in flight.
std::string LeftoverConnections(pid_t pid) {
  std::string c;
  for (int i = 0; i < 5; ++i) {
    c = RelayConnections(pid);
    if (c.empty() || c.find("/health probe") == std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return c;
}

// ---- summary ----

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

std::string Quantiles(std::vector<double> v, const char* unit) {
  if (v.empty()) return "none";
  const double mx = *std::max_element(v.begin(), v.end());
  const double p99 = Percentile(v, 0.99);
  return Fmt("p50 %.1f %s, p99 %.1f %s, max %.1f %s (%zu)", Percentile(v, 0.5), unit, p99, unit, mx,
             unit, v.size());
}

std::string Resources(const ProcSample& s) {
  return Fmt("%llu threads, %llu descriptors, %llu kB resident (anonymous)",
             static_cast<unsigned long long>(s.threads), static_cast<unsigned long long>(s.fds),
             static_cast<unsigned long long>(s.rss_kb));
}

void PrintRound(const Round& r, const std::vector<LongTunnel>& tunnels, const char* name) {
  const Counters& n = r.n;
  std::printf("%s:\n", name);
  uint64_t frames = 0, bytes = 0;
  std::printf("  %-24s %14s %14s %12s\n", "tunnel", "share->use", "use->share", "MB");
  for (const LongTunnel& lt : tunnels) {
    if (!lt.t.share) continue;
    const uint64_t a = lt.t.use->received.load(), b = lt.t.share->received.load();
    const uint64_t mb = lt.t.use->received_bytes.load() + lt.t.share->received_bytes.load();
    frames += a + b;
    bytes += mb;
    std::printf("  %-24s %14llu %14llu %12.1f\n",
                (lt.t.share->me.group + (lt.slow ? " (slow reader)" : "")).c_str(),
                static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                static_cast<double>(mb) / 1e6);
  }
  std::printf("  long tunnels: %llu frames, %.1f MB, all checked\n",
              static_cast<unsigned long long>(frames), static_cast<double>(bytes) / 1e6);
  std::printf("  head-only connections: %llu held (1 MiB announced each), %llu dropped\n",
              static_cast<unsigned long long>(n.heads.load()),
              static_cast<unsigned long long>(n.heads_dropped.load()));
  std::printf(
      "  list flood: %llu lists to each of %d members; its tunnel's worst round trip "
      "%.1f ms over %llu rounds\n",
      static_cast<unsigned long long>(n.flood_lists.load()), kListMembers, n.flood_worst_ms,
      static_cast<unsigned long long>(n.flood_rounds.load()));
  std::printf("  frame latency, tunnels that read at full speed: %s\n",
              Quantiles(n.fast_latency_ms, "ms").c_str());
  std::printf("  frame latency, slow-reader tunnels: %s\n",
              Quantiles(n.slow_latency_ms, "ms").c_str());
  std::printf(
      "  churn: %llu joins, %llu text messages checked, %llu device lists, %llu requests "
      "(%llu denials back), %llu JSON pings; left by close frame %llu, FIN %llu, reset "
      "%llu, hang %llu\n",
      static_cast<unsigned long long>(n.joins.load()),
      static_cast<unsigned long long>(n.texts.load()),
      static_cast<unsigned long long>(n.lists.load()),
      static_cast<unsigned long long>(n.requests.load()),
      static_cast<unsigned long long>(n.denials.load()),
      static_cast<unsigned long long>(n.pings.load()),
      static_cast<unsigned long long>(n.leave_close.load()),
      static_cast<unsigned long long>(n.leave_fin.load()),
      static_cast<unsigned long long>(n.leave_reset.load()),
      static_cast<unsigned long long>(n.leave_hang.load()));
  std::printf("  garbage: %llu connections (%llu with noise the relay must drop)\n",
              static_cast<unsigned long long>(n.garbage.load()),
              static_cast<unsigned long long>(n.garbage_noise.load()));
  std::printf("  ping floods: %llu WebSocket pings, %llu pongs; %llu JSON pings, %llu pongs\n",
              static_cast<unsigned long long>(n.ws_pings.load()),
              static_cast<unsigned long long>(n.ws_pongs.load()),
              static_cast<unsigned long long>(n.json_pings.load()),
              static_cast<unsigned long long>(n.json_pongs.load()));
  std::printf(
      "  vanishing tunnel peers: %llu FIN, %llu reset, %llu hung (%llu dropped by the "
      "relay, after %s)\n",
      static_cast<unsigned long long>(n.vanish_fin.load()),
      static_cast<unsigned long long>(n.vanish_reset.load()),
      static_cast<unsigned long long>(n.vanish_hang.load()),
      static_cast<unsigned long long>(n.hang_dropped.load()),
      Quantiles(n.hang_drop_s, "s").c_str());
  std::printf("  relay at its peak: %llu threads, %llu descriptors, %llu kB resident (anonymous)\n",
              static_cast<unsigned long long>(n.peak_threads.load()),
              static_cast<unsigned long long>(n.peak_fds.load()),
              static_cast<unsigned long long>(n.peak_rss_kb.load()));
  std::printf("  end of the round: clients left in %.1f s, tunnels drained in %.1f s\n", n.stop_s,
              n.drain_s);
}

[[noreturn]] void Usage(int code) {
  std::fputs(
      "usage: tolvane_soak [options]\n"
      "  --binary PATH       the relay binary (default: the one built with this program)\n"
      "  --warmup S          seconds of the warm-up round (6)\n"
      "  --duration S        seconds of each main round (40)\n"
      "  --no-slow-readers   no slow-reading tunnel ends and no hung peers\n"
      "  --tunnel-rate B     bytes per second each tunnel direction sends (2000000)\n"
      "  --seed N            seed of the random choices (default: random)\n"
      "  --relay-env N=V     an entry of the relay's environment (empty by default)\n",
      code == 0 ? stdout : stderr);
  std::exit(code);
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(2);
      return argv[++i];
    };
    if (a == "--binary") {
      o.binary = value();
    } else if (a == "--warmup") {
      o.warmup = std::atof(value().c_str());
    } else if (a == "--duration") {
      o.duration = std::atof(value().c_str());
    } else if (a == "--no-slow-readers") {
      o.slow_readers = false;
    } else if (a == "--tunnel-rate") {
      o.tunnel_rate = std::atof(value().c_str());
    } else if (a == "--relay-env") {
      o.relay_env.push_back(value());
    } else if (a == "--seed") {
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "-h" || a == "--help") {
      Usage(0);
    } else {
      std::fprintf(stderr, "tolvane_soak: unknown option %s\n", a.c_str());
      Usage(2);
    }
  }
  if (o.duration < 10 || o.warmup < 1 || o.tunnel_rate < 1e4) {
    std::fprintf(stderr,
                 "tolvane_soak: --duration must be at least 10, --warmup at least 1, "
                 "--tunnel-rate at least 10000\n");
    return 2;
  }
  if (o.seed == 0 && getrandom(&o.seed, sizeof o.seed, 0) != sizeof o.seed) o.seed = 1;
  testing::SetKeySeed(o.seed);  // the clients' masking keys follow the same seed
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  load::Pattern::Get();

  // A budget that the head-only connections would pass were announced bytes counted.
  if (std::none_of(o.relay_env.begin(), o.relay_env.end(),
                   [](const std::string& e) { return e.rfind("RELAY_MEMORY_BUDGET=", 0) == 0; })) {
    o.relay_env.push_back("RELAY_MEMORY_BUDGET=256M");
  }
  Error err;
  std::unique_ptr<testing::RelayProcess> relay =
      testing::StartRelayOnFreePort({.binary = o.binary, .env = o.relay_env}, &err);
  if (!relay) {
    std::fprintf(stderr, "tolvane_soak: the relay did not start: %s\n", err.text().c_str());
    return 1;
  }
  const pid_t pid = relay->pid();
  const Clock::time_point started = Clock::now();
  std::printf(
      "soak: relay pid %d on 127.0.0.1:%d; warm-up %.0f s, main rounds 2 x %.0f s; slow "
      "readers %s; seed %llu\n",
      static_cast<int>(pid), relay->port(), o.warmup, o.duration, o.slow_readers ? "on" : "off",
      static_cast<unsigned long long>(o.seed));
  std::fflush(stdout);
  // The idle relay: the fewest threads and descriptors seen over a second (the start-up
  // check's own connection may still be open for a moment).
  ProcSample fresh = SampleProcess(pid);
  for (const Clock::time_point until = Clock::now() + 1s; Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    const ProcSample s = SampleProcess(pid);
    if (s.ok && (s.threads < fresh.threads || (s.threads == fresh.threads && s.fds < fresh.fds))) {
      fresh = s;
    }
  }

  HealthProbe health;
  std::thread health_thread(HealthLoop, relay->port(), &health);
  Peak peak;
  std::thread peak_thread(PeakLoop, pid, &peak);
  char run_tag[16];
  std::snprintf(run_tag, sizeof run_tag, "%08llx",
                static_cast<unsigned long long>(o.seed & 0xffffffff));

  Round warm{'w', run_tag, relay->port(), o.slow_readers, o.tunnel_rate};
  std::vector<LongTunnel> warm_tunnels;
  peak.round.store(&warm.n);
  RunRound(warm, o.warmup, o.seed, &warm_tunnels);
  const ProcSample baseline = SettleAfterWarmup(pid);
  if (const std::string c = LeftoverConnections(pid); !c.empty()) {
    Faults().Add("after everyone left the warm-up round the relay still holds connections:" + c);
  }

  // Two main rounds of the same load, a third when the second ended above the first by more
  // than its margin; each must give back every thread and descriptor, and the memory must not
  // grow by more than the margin in two rounds running (see the top of this file).
  auto count = [&](const char* needle) {
    size_t k = 0;
    for (const std::string& line : relay->Lines()) k += line.find(needle) != std::string::npos;
    return k;
  };
  std::vector<std::unique_ptr<Round>> rounds;
  std::vector<std::vector<LongTunnel>> round_tunnels(kMaxMainRounds);
  std::vector<ProcSample> after;
  std::vector<size_t> registered_by;  // registrations logged up to each round's end
  std::vector<uint64_t> slack_kb;     // what each round after the first may add
  int grew = 0;                       // rounds running that grew by more than their margin
  bool gone = false;
  const size_t registered_warm = count("[hub] client registered: ");
  for (int i = 0; i < kMaxMainRounds && !gone && (i < 2 || grew > 0); ++i) {
    if (i == 2) {
      std::printf(
          "soak: main round 2 ended %lld kB above main round 1, more than its margin: a third "
          "round tells a leak, which grows again, from memory held by chance\n",
          static_cast<long long>(after[1].rss_kb) - static_cast<long long>(after[0].rss_kb));
    }
    rounds.push_back(std::make_unique<Round>(static_cast<char>('m' + i), run_tag, relay->port(),
                                             o.slow_readers, o.tunnel_rate));
    Round& r = *rounds.back();
    peak.round.store(&r.n);
    RunRound(r, o.duration, o.seed * 31 + 7 + static_cast<uint64_t>(i), &round_tunnels[i]);
    ProcSample s = WaitForTeardown(pid, baseline);
    // Measured after a burst through a send queue: the relay gives back free memory then.
    std::string key = "soak-" + std::string(run_tag) + "-" + r.Tag(99) + "-burst-";
    key.resize(32, 'k');
    if (s.ok && QueueBurst(relay->port(), key, r.Tag(99))) s = WaitForTeardown(pid, baseline);
    after.push_back(s);
    registered_by.push_back(count("[hub] client registered: "));
    if (!s.ok) {
      gone = true;
      break;
    }
    if (s.threads != baseline.threads || s.fds != baseline.fds) {
      Faults().Add(Fmt("after everyone left main round %d the relay kept ", i + 1) + Resources(s) +
                   " (after the warm-up: " + Resources(baseline) +
                   "); its connections:" + RelayConnections(pid));
    }
    if (i == 0) continue;
    const uint64_t registrations = registered_by[i] - registered_by[i - 1];
    slack_kb.push_back(registrations * kSlackPerRegistration / 1024);
    if (s.rss_kb <= after[i - 1].rss_kb + slack_kb.back()) {
      grew = 0;
      continue;
    }
    if (++grew < 2) continue;
    Faults().Add(
        Fmt("after everyone left main rounds %d and %d the relay's resident memory grew "
            "each time by more than its margin (%llu B per registration): %llu, %llu "
            "and %llu kB after rounds %d to %d, margins %llu and %llu kB",
            i, i + 1, static_cast<unsigned long long>(kSlackPerRegistration),
            static_cast<unsigned long long>(after[i - 2].rss_kb),
            static_cast<unsigned long long>(after[i - 1].rss_kb),
            static_cast<unsigned long long>(s.rss_kb), i - 1, i + 1,
            static_cast<unsigned long long>(slack_kb[slack_kb.size() - 2]),
            static_cast<unsigned long long>(slack_kb.back())));
  }
  health.stop.store(true);
  health_thread.join();
  peak.stop.store(true);
  peak_thread.join();
  if (gone) Faults().Add("the relay is gone: " + relay->StderrText().substr(0, 2000));
  // Every registration is matched by an unregistration once everyone has left.
  const size_t registered = count("[hub] client registered: ");
  size_t unregistered = count("[hub] client unregistered: ");
  for (const Clock::time_point deadline = Clock::now() + 10s;
       unregistered < registered && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    unregistered = count("[hub] client unregistered: ");
  }
  if (unregistered != registered) {
    Faults().Add(Fmt("the relay logged %zu registrations but %zu unregistrations", registered,
                     unregistered));
  }

  std::printf("\n");
  PrintRound(warm, warm_tunnels, "warm-up round");
  for (size_t i = 0; i < rounds.size(); ++i) {
    PrintRound(*rounds[i], round_tunnels[i], Fmt("main round %zu", i + 1).c_str());
  }
  std::vector<double> h;
  {
    std::lock_guard<std::mutex> lock(health.mu);
    h = health.latency_ms;
  }
  std::vector<double> h99 = h;
  const double p99 = Percentile(h99, 0.99);
  std::printf("/health: %s; %llu failed; bound: p99 within %.0f ms\n", Quantiles(h, "ms").c_str(),
              static_cast<unsigned long long>(health.failed.load()), kHealthP99BoundMs);
  if (p99 > kHealthP99BoundMs) {
    Faults().Add(Fmt("/health p99 is %.1f ms, over the %.0f ms bound", p99, kHealthP99BoundMs));
  }
  std::printf("relay log: %zu registrations, %zu unregistrations\n", registered, unregistered);
  std::printf("relay at start:           %s\n", Resources(fresh).c_str());
  std::printf("relay after the warm-up:  %s\n", Resources(baseline).c_str());
  for (size_t i = 0; i < after.size(); ++i) {
    std::printf("relay after main round %zu: %s; %zu registrations in the round\n", i + 1,
                Resources(after[i]).c_str(),
                registered_by[i] - (i ? registered_by[i - 1] : registered_warm));
  }
  std::printf("wall time: %.1f s\n", MsSince(started) / 1000);
  const uint64_t faults = Faults().count();
  if (faults == 0) {
    std::printf("soak: passed, no violations\n");
    return 0;
  }
  std::printf("soak: FAILED, %llu violations; the first ones:\n",
              static_cast<unsigned long long>(faults));
  for (const std::string& v : Faults().First()) std::printf("  %s\n", v.c_str());
  return 1;
}

}  // namespace
}  // namespace tolvane::soak

int main(int argc, char** argv) { return tolvane::soak::Main(argc, argv); }
