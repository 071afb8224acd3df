// tolvane_load: the relay's load program.
//
//   tolvane_load SCENARIO [--host 127.0.0.1] --port P [--label NAME] [options]
//   tolvane_load SCENARIO --direct [--label direct] [options]
//
// Scenarios: throughput, latency, fanout, connections, formation, slow-log, slow-reader,
// stuck-reader, attack, all (every one but attack); drain is a pipe reader for run.sh. Against a
// relay every client is a WebSocket client that registers in a group; tunnels are set up with a
// "device_granted" from the sharing client. With --direct the same frames travel over plain
// loopback TCP sockets between the load program's own threads: the physical limit the relay is
// compared with.
//
// Every frame and device list is verified (sequence, checksum or exact bytes); a result line
// says "ok":false and the program exits 1 when anything was lost or corrupted. Results are one
// JSON object per line on standard output; progress and errors go to standard error.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/payload.h"
#include "bench/load/wire.h"

namespace tolvane::load {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::seconds;

struct Options {
  std::string scenario;
  std::string host = "127.0.0.1";
  int port = 0;
  bool direct = false;
  std::string label;
  std::vector<size_t> tunnels{1, 4};
  std::vector<size_t> sizes{64, 1024, 16384, 65536, 1048576};
  std::vector<std::string> dirs{"one", "both"};
  double duration = 2.0;
  std::vector<size_t> latency_sizes{64, 16384};
  int rounds = 5000;
  int members = 50;
  int fanout_rounds = 2000;
  int fanout_readers = 0;  // 0: a thread per member
  int fanout_window = 32;
  std::vector<size_t> clients{2000};
  int inflight = 128;
  uint32_t sources = 16;
  int crowd_threads = 4;  // many clients: threads reading them  // many clients: loopback source
                          // addresses to spread them over
  int pid = 0;
  double slow_duration = 10.0;
  double stuck_duration = 15.0;
  double slow_rate = 200e3;  // bytes per second
  double fast_rate = 200e6;  // bytes per second; 0: as fast as the socket takes them
  int join_interval_ms = 100;
  double hold = 2.0;  // connections: seconds held idle before memory is read
  std::vector<size_t> form{1000, 3000};
  std::vector<size_t> leave{5000};
  int form_limit = 300;  // seconds
  double log_duration = 10.0;
  size_t unknown_size = 100;  // slow-log: bytes of each unknown type
  std::string attack = "broadcast";
  int attack_limit = 20;     // seconds
  int flood_members = 1000;  // attack flood: members of the flooded group
  int probes = 8;            // attack flood and scrape: tunnels timed, one after another
  int scrapers = 7;          // attack scrape: connections pipelining requests
  int pipelined = 2000;      // attack scrape: requests each sends
  int scrape_port = 0;       // attack scrape: port of the requests (0: --port)
  std::string scrape_path;   // attack scrape: /metrics with --scrape-port, else /health
  double drain_rate = 256;   // KiB/s
};

bool g_failed = false;
uint32_t g_run_tag = 0;
std::atomic<uint32_t> g_next_id{0};  // probes take IDs from threads of their own

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A JSON result line under construction.
class Result {
 public:
  Result(const Options& o, const char* scenario) {
    out_ << "{\"scenario\":\"" << scenario << "\",\"target\":\"" << o.label << "\"";
  }
  Result& Add(const char* key, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    out_ << ",\"" << key << "\":" << buf;
    return *this;
  }
  Result& Add(const char* key, uint64_t v) {
    out_ << ",\"" << key << "\":" << v;
    return *this;
  }
  Result& Add(const char* key, const std::string& v) {
    out_ << ",\"" << key << "\":\"";
    for (char c : v) {
      if (c == '"' || c == '\\') out_ << '\\';
      out_ << (static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    out_ << "\"";
    return *this;
  }
  void Print(bool ok, const std::string& error) {
    if (!error.empty()) Add("error", error);
    out_ << ",\"ok\":" << (ok ? "true" : "false") << "}\n";
    std::fputs(out_.str().c_str(), stdout);
    std::fflush(stdout);
    if (!ok) g_failed = true;
  }

 private:
  std::ostringstream out_;
};

std::string NewId(const char* kind) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x%s%07x", g_run_tag, kind, g_next_id++ & 0xfffffff);
  return buf;
}

std::string RegisterText(const std::string& hash, const char* mode, const std::string& id) {
  return "{\"type\":\"register\",\"hash\":\"" + hash + "\",\"mode\":\"" + mode +
         "\",\"client_id\":\"" + id + "\",\"name\":\"load " + id + "\"}";
}

// Two ends of one tunnel, ready to carry frames.
struct TunnelPair {
  std::unique_ptr<Conn> share;
  std::unique_ptr<Conn> use;
  uint8_t id[kTunnelIdLength];
  std::string hash;    // the group of the two (relay mode)
  std::string use_id;  // the using client's ID (relay mode)
};

bool SetupDirectPair(TunnelPair* t, std::string* err, int use_receive_buffer) {
  int port = 0;
  UniqueFd listener(ListenLoopback(&port, err));
  if (!listener.valid()) return false;
  // Accepted sockets take the listener's receive buffer.
  if (use_receive_buffer > 0) {
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &use_receive_buffer,
                 sizeof use_receive_buffer);
  }
  UniqueFd a(DialTcp("127.0.0.1", port, false, err));
  if (!a.valid()) return false;
  UniqueFd b(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!b.valid()) {
    *err = std::string("accept: ") + std::strerror(errno);
    return false;
  }
  t->share = std::make_unique<Conn>(false);
  t->use = std::make_unique<Conn>(false);
  t->share->Adopt(std::move(a));
  t->use->Adopt(std::move(b));
  return true;
}

// `use_receive_buffer`: SO_RCVBUF of the using client, set before it connects (0: the default).
bool SetupPair(const Options& o, TunnelPair* t, std::string* err, int use_receive_buffer = 0) {
  const std::string tunnel = NewId("t");  // 16 characters
  std::memcpy(t->id, tunnel.data(), kTunnelIdLength);
  if (o.direct) return SetupDirectPair(t, err, use_receive_buffer);
  // IDs of their own: a departing client takes every tunnel naming its ID along, in any group.
  const std::string hash = NewId("g"), share_id = NewId("s"), use_id = NewId("u");
  t->hash = hash;
  t->use_id = use_id;
  const Clock::time_point deadline = Clock::now() + seconds(10);
  Message m;
  t->share = std::make_unique<Conn>(true);
  t->use = std::make_unique<Conn>(true);
  // The sharing client is registered (its ping answered) before the using client registers,
  // and the grant goes out once the sharing client has seen the using client join.
  if (!t->share->Dial(o.host, o.port, err) ||
      !t->share->SendText(RegisterText(hash, "share", share_id), err) ||
      !t->share->SendText("{\"type\":\"ping\"}", err) ||
      !t->share->WaitText("\"pong\"", &m, deadline, err) ||
      !t->use->Dial(o.host, o.port, err, use_receive_buffer) ||
      !t->use->SendText(RegisterText(hash, "use", use_id), err) ||
      !t->share->WaitText("\"client_joined\"", &m, deadline, err)) {
    return false;
  }
  const std::string grant = "{\"type\":\"device_granted\",\"target_client\":\"" + use_id +
                            "\",\"bus_id\":\"1-1\",\"tunnel_id\":\"" + tunnel +
                            "\",\"request_id\":\"r1\",\"dev_id\":1,\"speed\":3}";
  if (!t->share->SendText(grant, err) ||
      !t->use->WaitText("\"device_granted\"", &m, deadline, err)) {
    return false;
  }
  if (m.text() != grant) {
    *err = "the grant was not passed on byte for byte";
    return false;
  }
  return true;
}

// ---- throughput ----

struct Flow {
  Conn* from;
  Conn* to;
  const uint8_t* id;
  std::unique_ptr<FrameSender> sender;
  std::unique_ptr<FrameReceiver> receiver;
  std::atomic<uint64_t> expected{UINT64_MAX};
  std::string send_error;
};

void RunThroughput(const Options& o, size_t tunnels, size_t size, bool both) {
  Result r(o, "throughput");
  r.Add("tunnels", uint64_t{tunnels}).Add("size", uint64_t{size}).Add("dir", both ? "both" : "one");
  std::string err;
  std::vector<TunnelPair> pairs(tunnels);
  for (auto& p : pairs) {
    if (!SetupPair(o, &p, &err)) {
      r.Print(false, "setup: " + err);
      return;
    }
  }
  std::vector<std::unique_ptr<Flow>> flows;
  for (auto& p : pairs) {
    for (int d = 0; d < (both ? 2 : 1); ++d) {
      auto f = std::make_unique<Flow>();
      f->from = d == 0 ? p.share.get() : p.use.get();
      f->to = d == 0 ? p.use.get() : p.share.get();
      f->id = p.id;
      f->sender = std::make_unique<FrameSender>(f->from, p.id, size);
      f->receiver = std::make_unique<FrameReceiver>(f->to, p.id, size);
      flows.push_back(std::move(f));
    }
  }
  std::latch go(1);
  Clock::time_point start, until;
  std::vector<std::thread> threads;
  for (auto& f : flows) {
    Flow* fp = f.get();
    threads.emplace_back([fp] { fp->receiver->Run(&fp->expected, seconds(10)); });
    threads.emplace_back([fp, &go, &until] {
      go.wait();
      if (!fp->sender->Run(until, 0, &fp->send_error)) {
        std::fprintf(stderr, "tolvane_load: sender: %s\n", fp->send_error.c_str());
      }
      fp->expected.store(fp->sender->frames(), std::memory_order_release);
    });
  }
  start = Clock::now();
  until = start + duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  go.count_down();
  for (auto& t : threads) t.join();
  uint64_t frames = 0, lost = 0, corrupt = 0;
  Clock::time_point end = start;
  for (auto& f : flows) {
    frames += f->receiver->frames();
    lost += f->receiver->lost();
    corrupt += f->receiver->corrupt();
    end = std::max(end, f->receiver->last_arrival());
    if (err.empty() && !f->send_error.empty()) err = "send: " + f->send_error;
    if (err.empty() && !f->receiver->error().empty()) err = "receive: " + f->receiver->error();
  }
  const double secs = std::max(Secs(end - start), 1e-9);
  r.Add("frames", frames).Add("secs", secs);
  r.Add("mb_s", static_cast<double>(frames) * static_cast<double>(size) / secs / 1e6);
  r.Add("frames_s", static_cast<double>(frames) / secs);
  r.Add("lost", lost).Add("corrupt", corrupt);
  r.Print(err.empty() && lost == 0 && corrupt == 0 && frames > 0, err);
}

// ---- latency ----

std::vector<uint8_t> MakeFrame(const uint8_t* id, uint64_t seq, size_t size) {
  std::vector<uint8_t> f(size);
  BuildPrefix(f.data(), id, seq, size);
  std::memcpy(f.data() + kPrefixLength, Pattern::Get().plain() + Pattern::Offset(seq),
              size - kPrefixLength);
  return f;
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void RunLatency(const Options& o, size_t size) {
  Result r(o, "latency");
  r.Add("size", uint64_t{size});
  std::string err;
  TunnelPair p;
  if (!SetupPair(o, &p, &err)) {
    r.Print(false, "setup: " + err);
    return;
  }
  const int warmup = std::min(200, o.rounds / 10 + 1);
  const int total = warmup + o.rounds;
  std::string echo_err;
  std::thread echo([&] {
    Message m;
    for (int k = 0; k < total; ++k) {
      if (!p.use->Read(&m, Clock::now() + seconds(10), &echo_err)) return;
      if (m.opcode != kBinary) {
        echo_err = "unexpected message while echoing";
        return;
      }
      if (!CheckFrame(m.data.data(), m.data.size(), p.id, static_cast<uint64_t>(k), &echo_err) ||
          !p.use->Send(kBinary, m.data.data(), m.data.size(), &echo_err)) {
        return;
      }
    }
  });
  std::vector<double> rtt;
  rtt.reserve(static_cast<size_t>(o.rounds));
  Message m;
  for (int k = 0; k < total && err.empty(); ++k) {
    std::vector<uint8_t> f = MakeFrame(p.id, static_cast<uint64_t>(k), size);
    const Clock::time_point t0 = Clock::now();
    if (!p.share->Send(kBinary, f.data(), f.size(), &err) ||
        !p.share->Read(&m, Clock::now() + seconds(10), &err)) {
      break;
    }
    const Clock::time_point t1 = Clock::now();
    if (m.opcode != kBinary) {
      err = "unexpected message instead of the echo";
      break;
    }
    if (!CheckFrame(m.data.data(), m.data.size(), p.id, static_cast<uint64_t>(k), &err)) break;
    if (k >= warmup) rtt.push_back(Secs(t1 - t0) * 1e6);
  }
  if (!err.empty()) ::shutdown(p.use->fd(), SHUT_RDWR);  // release the echo thread
  echo.join();
  if (err.empty() && !echo_err.empty()) err = "echo: " + echo_err;
  r.Add("rounds", uint64_t{rtt.size()});
  const double mx = rtt.empty() ? 0 : *std::max_element(rtt.begin(), rtt.end());
  r.Add("p50_us", Percentile(rtt, 0.50)).Add("p99_us", Percentile(rtt, 0.99)).Add("max_us", mx);
  r.Print(err.empty() && rtt.size() == static_cast<size_t>(o.rounds), err);
}

// ---- fan-out ----

// A device list of exactly kListSize bytes (the name of its second device is padded).
constexpr size_t kListSize = 1024;
std::string ListText(uint64_t seq) {
  char buf[kListSize + 1];
  const char* head =
      "{\"type\":\"device_list\",\"seq\":\"%012llu\",\"devices\":[{\"bus_id\":\"1-1\","
      "\"dev_id\":65537,\"speed\":3,\"vendor\":\"1d6b\",\"product\":\"0104\",\"name\":\"Bench "
      "keyboard\"},{\"bus_id\":\"1-2\",\"dev_id\":65538,\"speed\":2,\"vendor\":\"046d\","
      "\"product\":\"c52b\",\"name\":\"Bench receiver ";
  int n = std::snprintf(buf, sizeof buf, head, static_cast<unsigned long long>(seq));
  std::string text(buf, static_cast<size_t>(n));
  const std::string tail = "\"}]}\n";
  text.append(kListSize - text.size() - tail.size(), 'x');
  text += tail;
  return text;
}
constexpr size_t kListSeqAt = 29;  // offset of the 12 digits

struct Member {
  int fd = -1;
  UniqueFd own;                // direct mode: the receiving end
  std::unique_ptr<Conn> conn;  // relay mode: the registered client
  Buffer buf{4096};
  Assembler as;
  uint64_t next = 0;
};

constexpr size_t kRing = 1024;

struct FanoutState {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t completed = 0;  // lists that every member has, under mu
  std::vector<Clock::time_point> done_at = std::vector<Clock::time_point>(kRing);  // under mu
  std::vector<Clock::time_point> sent_at = std::vector<Clock::time_point>(kRing);  // under mu
  std::vector<double> window_lat;  // µs from sending to the last member, under mu
  bool record_window = true;       // under mu
  std::string error;               // under mu
  uint64_t corrupt = 0;            // under mu
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> count = std::vector<std::atomic<int>>(kRing);
};

// Reads every member's socket on one thread; records when each list has reached all members.
void FanoutReader(std::vector<Member>* members, size_t first, size_t last, bool mask,
                  FanoutState* st) {
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  for (size_t i = first; i < last; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, (*members)[i].fd, &ev);
  }
  const int n_members = static_cast<int>(members->size());
  std::string cached_text;
  uint64_t cached_seq = UINT64_MAX;
  epoll_event events[64];
  Message m;
  auto fail = [st](const std::string& why) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->error.empty()) st->error = why;
    st->cv.notify_all();
  };
  // Bytes that came with the setup are parsed first.
  std::vector<size_t> ready;
  for (size_t i = first; i < last; ++i) ready.push_back(i);
  while (!st->stop.load()) {
    for (size_t idx : ready) {
      Member& mb = (*members)[idx];
      std::string err;
      int rc;
      while ((rc = mb.as.Next(&mb.buf, &m, &err)) > 0) {
        if (m.opcode == kPing) {
          uint8_t frame[kMaxHeader + 125];
          const size_t len = std::min<size_t>(m.data.size(), 125);
          const size_t h = BuildHeader(frame, kPong, len, mask);
          std::memcpy(frame + h, m.data.data(), len);
          if (mask) MaskBytes(frame + h, len, 0);
          iovec iov{frame, h + len};
          WriteAll(mb.fd, &iov, 1, &err);
          continue;
        }
        if (m.opcode != kText || m.text().substr(0, 22) != "{\"type\":\"device_list\",") continue;
        const Clock::time_point now = Clock::now();
        if (cached_seq != mb.next) {
          cached_text = ListText(mb.next);
          cached_seq = mb.next;
        }
        if (m.text() != cached_text) {
          std::lock_guard<std::mutex> lock(st->mu);
          if (++st->corrupt <= 3) {
            std::fprintf(stderr, "tolvane_load: device list %llu arrived as: %.80s\n",
                         static_cast<unsigned long long>(mb.next), std::string(m.text()).c_str());
          }
          // Resynchronise on the sequence number it carries, if it has one.
          if (m.data.size() > kListSeqAt + 12) {
            mb.next =
                std::strtoull(std::string(m.text().substr(kListSeqAt, 12)).c_str(), nullptr, 10) +
                1;
          }
          continue;
        }
        const uint64_t seq = mb.next++;
        // The increment that brings a list's count to every member completes it; lists complete
        // in order, since each member receives them in order.
        if (st->count[seq % kRing].fetch_add(1) + 1 == n_members) {
          st->count[seq % kRing].store(0);
          std::lock_guard<std::mutex> lock(st->mu);
          st->done_at[seq % kRing] = now;
          if (st->record_window) {
            st->window_lat.push_back(Secs(now - st->sent_at[seq % kRing]) * 1e6);
          }
          st->completed = std::max(st->completed, seq + 1);
          st->cv.notify_all();
        }
      }
      if (rc < 0) fail(err);
    }
    ready.clear();
    const int n = ::epoll_wait(ep.get(), events, 64, 50);
    for (int e = 0; e < n; ++e) {
      const size_t idx = events[e].data.u64;
      Member& mb = (*members)[idx];
      const ssize_t got = mb.buf.ReadFrom(mb.fd);
      if (got > 0) {
        ready.push_back(idx);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, mb.fd, nullptr);
        if (!st->stop.load()) fail("a member's connection closed");
      }
    }
  }
}

void RunFanout(const Options& o) {
  Result r(o, "fanout");
  r.Add("members", uint64_t(o.members));
  std::string err;
  std::vector<Member> members(static_cast<size_t>(o.members));
  std::unique_ptr<Conn> share;
  std::vector<UniqueFd> direct_out;  // direct mode: the sending ends
  const Clock::time_point deadline = Clock::now() + seconds(30);
  if (o.direct) {
    int port = 0;
    UniqueFd listener(ListenLoopback(&port, &err));
    for (auto& mb : members) {
      if (!listener.valid()) break;
      UniqueFd a(DialTcp("127.0.0.1", port, false, &err));
      if (!a.valid()) break;
      mb.own.Reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      mb.fd = mb.own.get();
      SetNoDelay(mb.fd);
      direct_out.push_back(std::move(a));
    }
  } else {
    const std::string hash = NewId("g");
    Message m;
    share = std::make_unique<Conn>(true);
    bool ok = share->Dial(o.host, o.port, &err) &&
              share->SendText(RegisterText(hash, "share", "s1"), &err) &&
              share->SendText("{\"type\":\"ping\"}", &err) &&
              share->WaitText("\"pong\"", &m, deadline, &err);
    for (size_t i = 0; ok && i < members.size(); ++i) {
      const std::string id = std::string("u").append(std::to_string(i + 1));
      Member& mb = members[i];
      mb.conn = std::make_unique<Conn>(true);
      ok = mb.conn->Dial(o.host, o.port, &err) &&
           mb.conn->SendText(RegisterText(hash, "use", id), &err) &&
           share->WaitText("\"client_id\":\"" + id + "\"", &m, deadline, &err);
      if (!ok) break;
      // Bytes already buffered (join notices) go to the reader along with the socket.
      Buffer& b = mb.conn->buffer();
      mb.buf.Reserve(b.size());
      std::memcpy(mb.buf.data.data() + mb.buf.w, b.begin(), b.size());
      mb.buf.w += b.size();
      b.r = b.w = 0;
      mb.fd = mb.conn->fd();
    }
  }
  if (!err.empty()) {
    r.Print(false, "setup: " + err);
    return;
  }
  for (auto& mb : members) {
    timeval tv{0, 0};
    ::setsockopt(mb.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::fcntl(mb.fd, F_SETFL, ::fcntl(mb.fd, F_GETFL) | O_NONBLOCK);
  }
  FanoutState st;
  // Each member is read by a thread of its own (unless --fanout-readers says fewer), as a member
  // on a machine of its own would be.
  std::vector<std::thread> readers;
  const size_t n_readers =
      o.fanout_readers > 0 ? std::min<size_t>(static_cast<size_t>(o.fanout_readers), members.size())
                           : members.size();
  for (size_t k = 0; k < n_readers; ++k) {
    readers.emplace_back(FanoutReader, &members, members.size() * k / n_readers,
                         members.size() * (k + 1) / n_readers, !o.direct, &st);
  }

  std::vector<uint8_t> frame;  // direct mode: one unmasked frame, written to every member
  auto send = [&](uint64_t seq) {
    const std::string text = ListText(seq);
    {
      std::lock_guard<std::mutex> lock(st.mu);
      st.sent_at[seq % kRing] = Clock::now();
    }
    if (!o.direct) return share->SendText(text, &err);
    frame.resize(kMaxHeader + text.size());
    const size_t h = BuildHeader(frame.data(), kText, text.size(), false);
    std::memcpy(frame.data() + h, text.data(), text.size());
    for (auto& out : direct_out) {
      iovec iov{frame.data(), h + text.size()};
      if (!WriteAll(out.get(), &iov, 1, &err)) return false;
    }
    return true;
  };
  // Waits until `n` lists have reached every member; false on time-out or error.
  auto wait_for = [&](uint64_t n, Clock::time_point* done) {
    std::unique_lock<std::mutex> lock(st.mu);
    const bool ok = st.cv.wait_until(lock, Clock::now() + seconds(10),
                                     [&] { return st.completed >= n || !st.error.empty(); });
    if (!st.error.empty()) {
      if (err.empty()) err = st.error;
      return false;
    }
    if (!ok) {
      if (err.empty()) err = "device lists did not reach every member within 10 s";
      return false;
    }
    if (done != nullptr && n > 0) *done = st.done_at[(n - 1) % kRing];
    return true;
  };
  auto completed = [&] {
    std::lock_guard<std::mutex> lock(st.mu);
    return st.completed;
  };

  // Rate: list k goes out once list k - window has reached every member.
  const uint64_t window = static_cast<uint64_t>(o.fanout_window);
  uint64_t seq = 0;
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point until =
      t0 + duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  bool ok = true;
  while (ok && Clock::now() < until) {
    if (seq - completed() < window) {
      ok = send(seq++);
    } else {
      ok = wait_for(seq - window + 1, nullptr);
    }
  }
  Clock::time_point t_end = t0;
  ok = ok && wait_for(seq, &t_end);
  std::vector<double> window_lat;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.record_window = false;
    window_lat.swap(st.window_lat);
  }
  const double rate =
      static_cast<double>(seq) * static_cast<double>(o.members) / std::max(Secs(t_end - t0), 1e-9);
  // Latency: one list in flight; time from sending until the last member has it.
  std::vector<double> lat;
  const Clock::time_point one_t0 = Clock::now();
  for (int k = 0; ok && k < o.fanout_rounds; ++k) {
    const Clock::time_point sent = Clock::now();
    Clock::time_point done;
    ok = send(seq) && wait_for(seq + 1, &done);
    ++seq;
    if (ok) lat.push_back(Secs(done - sent) * 1e6);
  }
  // With one list in flight: deliveries per second over the whole phase.
  const double one_rate = static_cast<double>(lat.size()) * static_cast<double>(o.members) /
                          std::max(Secs(Clock::now() - one_t0), 1e-9);
  st.stop.store(true);
  for (auto& t : readers) t.join();
  r.Add("size", uint64_t{kListSize}).Add("window", window).Add("readers", uint64_t{n_readers});
  r.Add("lists", seq).Add("deliveries_s", rate).Add("one_deliveries_s", one_rate);
  r.Add("window_p50_us", Percentile(window_lat, 0.5));
  const double mx = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  r.Add("p50_us", Percentile(lat, 0.5)).Add("p99_us", Percentile(lat, 0.99)).Add("max_us", mx);
  r.Add("corrupt", st.corrupt);
  r.Print(ok && err.empty() && st.corrupt == 0, err);
}

// ---- slow and stuck readers ----

constexpr int kSmallReceiveBuffer = 16384;
constexpr size_t kSlowFrame = 1048576;
constexpr size_t kFastFrame = 16384;

// Registers `id` in `hash` and waits for the answer to a ping sent after it.
bool RegisterConfirmed(const Options& o, Conn* c, const std::string& hash, const char* mode,
                       const std::string& id, std::string* err) {
  Message m;
  return c->Dial(o.host, o.port, err) && c->SendText(RegisterText(hash, mode, id), err) &&
         c->SendText("{\"type\":\"ping\"}", err) &&
         c->WaitText("\"pong\"", &m, Clock::now() + seconds(10), err);
}

// Reads `watcher` until a notice of `kind` ("client_joined", "client_left") about `id` arrives.
bool WaitNotice(Conn* watcher, const char* kind, const std::string& id, Clock::time_point deadline,
                std::string* err) {
  const std::string needle = "\"client_id\":\"" + id + "\"";
  Message m;
  for (;;) {
    if (!watcher->WaitText(needle, &m, deadline, err)) return false;
    if (m.text().find(kind) != std::string_view::npos) return true;
  }
}

// Three groups on one relay. Group 1: a sharing client streams 1 MiB frames to a using client on
// a slow link (16 KiB receive buffer set before connecting, reads paced at --slow-rate), or, with
// `stuck`, to one that reads nothing at all; the sender keeps at most a few frames beyond what
// has arrived, so that a relay without back-pressure holds a bounded amount. Group 2: an
// unrelated tunnel streams 16 KiB frames (paced at --fast-rate) to a reader that keeps up.
// Group 3: a client joins every --join-interval under a new ID, next to a watcher, on that
// schedule whatever became of the earlier joins, and leaves again once the watcher has seen it.
// Reported: each join's delay, from sending the registration to the watcher's receipt of
// "client_joined"; the unrelated tunnel's 0.5 s windows (the worst, and the worst as a fraction of
// the median); whether the slow reader got every frame intact and in order; with `stuck`, when the
// stuck client's group was told "client_left". After the run the slow (or undropped stuck) reader
// reads at full speed, so that every frame sent is checked. With --direct: the two tunnels over
// plain TCP, no groups.
void RunSlowReader(const Options& o, bool stuck) {
  Result r(o, stuck ? "stuck_reader" : "slow_reader");
  const double duration = stuck ? o.stuck_duration : o.slow_duration;
  r.Add("secs", duration).Add("slow_rate", o.slow_rate).Add("fast_rate", o.fast_rate);
  std::string err;
  TunnelPair slow, fast;
  if (!SetupPair(o, &slow, &err, kSmallReceiveBuffer) || !SetupPair(o, &fast, &err)) {
    r.Print(false, "setup: " + err);
    return;
  }
  std::unique_ptr<Conn> group_watcher, watcher;
  const std::string watch_hash = NewId("g");
  if (!o.direct) {
    group_watcher = std::make_unique<Conn>(true);
    watcher = std::make_unique<Conn>(true);
    if (!RegisterConfirmed(o, group_watcher.get(), slow.hash, "use", "w1", &err) ||
        !RegisterConfirmed(o, watcher.get(), watch_hash, "use", "w", &err)) {
      r.Print(false, "setup: " + err);
      return;
    }
  }

  FrameSender slow_sender(slow.share.get(), slow.id, kSlowFrame);
  FrameReceiver slow_receiver(slow.use.get(), slow.id, kSlowFrame);
  FrameSender fast_sender(fast.share.get(), fast.id, kFastFrame);
  FrameReceiver fast_receiver(fast.use.get(), fast.id, kFastFrame);
  std::atomic<uint64_t> slow_expected{UINT64_MAX}, fast_expected{UINT64_MAX};
  std::atomic<bool> stop{false};
  // Each written by one thread, read after joining it.
  std::string slow_err, fast_err, join_err, watch_err;

  const Clock::time_point start = Clock::now();
  const Clock::time_point until =
      start + duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  const Clock::time_point far = until + seconds(3600);
  const uint64_t window = stuck ? 6 : 8;
  std::vector<std::thread> threads;
  std::thread slow_reading;
  if (!stuck) {
    slow_receiver.SetPace(o.slow_rate, 4096, until);
    slow_reading = std::thread([&] { slow_receiver.Run(&slow_expected, seconds(20)); });
  }
  std::thread slow_sending([&] {
    while (!stop.load() && Clock::now() < until) {
      if (slow_sender.frames() >= slow_receiver.arrived() + window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!slow_sender.Run(far, slow_sender.frames() + 1, &slow_err)) break;
    }
    slow_expected.store(slow_sender.frames(), std::memory_order_release);
  });
  threads.emplace_back([&] { fast_receiver.Run(&fast_expected, seconds(20)); });
  threads.emplace_back([&] {
    const double per_frame = static_cast<double>(kFastFrame);
    while (Clock::now() < until) {
      if (o.fast_rate <= 0) {
        if (!fast_sender.Run(until, 0, &fast_err)) break;
        continue;
      }
      const uint64_t due =
          static_cast<uint64_t>(o.fast_rate * Secs(Clock::now() - start) / per_frame) + 1;
      if (fast_sender.frames() >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      if (!fast_sender.Run(far, std::min(due, fast_sender.frames() + 16), &fast_err)) break;
    }
    fast_expected.store(fast_sender.frames(), std::memory_order_release);
  });
  // The unrelated tunnel's progress, sampled every 10 ms.
  std::vector<std::pair<Clock::time_point, uint64_t>> samples;
  uint64_t paced_frames = 0;  // slow frames that arrived while the reader was paced
  threads.emplace_back([&] {
    while (Clock::now() < until) {
      samples.emplace_back(Clock::now(), fast_receiver.arrived());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    samples.emplace_back(Clock::now(), fast_receiver.arrived());
    paced_frames = slow_receiver.arrived();
  });
  // Joins on a fixed schedule, whatever became of the earlier ones (clients do not wait for
  // each other); each leaves once the watcher has seen it.
  std::vector<double> joins;  // the watcher's thread; read after joining it
  std::mutex join_mu;
  std::vector<Clock::time_point> join_sent;    // under join_mu
  std::vector<bool> join_seen;                 // under join_mu
  bool joining_done = false;                   // under join_mu
  std::vector<std::unique_ptr<Conn>> joiners;  // the joining thread's
  Clock::time_point left_at{};
  bool left = false;
  if (!o.direct) {
    threads.emplace_back([&] {
      Clock::time_point next = Clock::now();
      for (size_t k = 0; Clock::now() < until; ++k) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(o.join_interval_ms);
        {
          std::lock_guard<std::mutex> lock(join_mu);
          for (size_t i = 0; i < joiners.size(); ++i) {
            if (join_seen[i]) joiners[i].reset();
          }
        }
        std::string id = "j";
        id += std::to_string(k);
        auto c = std::make_unique<Conn>(true);
        if (!c->Dial(o.host, o.port, &join_err)) break;
        {
          std::lock_guard<std::mutex> lock(join_mu);
          join_sent.push_back(Clock::now());
          join_seen.push_back(false);
        }
        if (!c->SendText(RegisterText(watch_hash, "use", id), &join_err)) break;
        joiners.push_back(std::move(c));
      }
      std::lock_guard<std::mutex> lock(join_mu);
      joining_done = true;
    });
    threads.emplace_back([&] {
      const std::string key = "\"client_id\":\"j";
      const Clock::time_point give_up = until + seconds(20);
      Message m;
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(join_mu);
          if (joining_done && joins.size() == join_sent.size()) return;
        }
        if (Clock::now() > give_up) {
          std::lock_guard<std::mutex> lock(join_mu);
          watch_err = std::to_string(join_sent.size() - joins.size()) +
                      " joins did not reach the watcher within 20 s after the run";
          return;
        }
        std::string rerr;
        if (!watcher->Read(&m, Clock::now() + std::chrono::milliseconds(100), &rerr)) continue;
        const std::string_view t = m.text();
        const size_t at = t.find(key);
        if (m.opcode != kText || t.find("\"client_joined\"") == std::string_view::npos ||
            at == std::string_view::npos) {
          continue;
        }
        const size_t k =
            std::strtoull(std::string(t.substr(at + key.size(), 12)).c_str(), nullptr, 10);
        std::lock_guard<std::mutex> lock(join_mu);
        if (k < join_sent.size() && !join_seen[k]) {
          join_seen[k] = true;
          joins.push_back(Secs(Clock::now() - join_sent[k]) * 1e3);
        }
      }
    });
    // The slow or stuck client's departure, as its group hears it.
    threads.emplace_back([&] {
      std::string ignored;
      left = WaitNotice(group_watcher.get(), "\"client_left\"", slow.use_id, until, &ignored);
      left_at = Clock::now();
    });
  }
  for (auto& t : threads) t.join();
  // Everything sent is now read at full speed and checked: a slow reader's pace ended at
  // `until`; an undropped stuck reader starts reading only now.
  stop.store(true);
  if (stuck && !left) {
    slow_reading = std::thread([&] { slow_receiver.Run(&slow_expected, seconds(20)); });
  }
  slow_sending.join();
  if (slow_reading.joinable()) slow_reading.join();

  const double dropped_s = left ? Secs(left_at - start) : -1;
  r.Add("joins", uint64_t{joins.size()});
  const double join_max = joins.empty() ? 0 : *std::max_element(joins.begin(), joins.end());
  r.Add("join_p50_ms", Percentile(joins, 0.5)).Add("join_p99_ms", Percentile(joins, 0.99));
  r.Add("join_max_ms", join_max);
  // 0.5 s windows of the unrelated tunnel, from its first 0.5 s on.
  std::vector<double> windows;
  for (size_t i = 0, j = 0; i < samples.size(); ++i) {
    if (samples[i].first < start + std::chrono::milliseconds(500)) continue;
    j = std::max(j, i);
    while (j < samples.size() &&
           samples[j].first - samples[i].first < std::chrono::milliseconds(500)) {
      ++j;
    }
    if (j == samples.size()) break;
    windows.push_back(static_cast<double>(samples[j].second - samples[i].second) *
                      static_cast<double>(kFastFrame) / Secs(samples[j].first - samples[i].first) /
                      1e6);
  }
  const double worst = windows.empty() ? 0 : *std::min_element(windows.begin(), windows.end());
  const double median = Percentile(windows, 0.5);
  r.Add("fast_median_mb_s", median).Add("fast_worst_mb_s", worst);
  r.Add("fast_worst_frac", median > 0 ? worst / median : 0);
  r.Add("fast_frames", fast_receiver.frames()).Add("fast_sent", fast_sender.frames());
  r.Add("slow_frames", slow_receiver.frames()).Add("slow_sent", slow_sender.frames());
  r.Add("slow_paced_frames", paced_frames);
  r.Add("dropped_s", dropped_s);
  const uint64_t lost = fast_receiver.lost() + (left ? 0 : slow_receiver.lost());
  const uint64_t corrupt = fast_receiver.corrupt() + slow_receiver.corrupt();
  r.Add("lost", lost).Add("corrupt", corrupt);
  if (err.empty() && !join_err.empty()) err = "join: " + join_err;
  if (err.empty() && !watch_err.empty()) err = watch_err;
  if (err.empty() && !fast_err.empty()) err = "fast sender: " + fast_err;
  if (err.empty() && !fast_receiver.error().empty()) err = "fast reader: " + fast_receiver.error();
  if (err.empty() && !left && !slow_err.empty()) err = "slow sender: " + slow_err;
  if (err.empty() && !left && !slow_receiver.error().empty()) {
    err = "slow reader: " + slow_receiver.error();
  }
  if (err.empty() && left && !stuck) err = "the slow reader was dropped";
  r.Print(err.empty() && lost == 0 && corrupt == 0 && fast_receiver.frames() > 0, err);
}

// ---- connections ----

struct ProcStatus {
  uint64_t rss_kb = 0;   // VmRSS
  uint64_t anon_kb = 0;  // RssAnon: heap, stacks and anonymous mappings
  uint64_t hwm_kb = 0;   // VmHWM: the peak of VmRSS
  uint64_t threads = 0;
};

bool ReadStatus(int pid, ProcStatus* s) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  auto field = [&](const char* key, uint64_t* v) {
    const size_t n = std::strlen(key);
    if (line.compare(0, n, key) == 0) *v = std::strtoull(line.c_str() + n, nullptr, 10);
  };
  while (std::getline(in, line)) {
    field("VmRSS:", &s->rss_kb);
    field("RssAnon:", &s->anon_kb);
    field("VmHWM:", &s->hwm_kb);
    field("Threads:", &s->threads);
  }
  return true;
}

bool SendNow(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string MaskedFrame(uint8_t opcode, std::string_view payload) {
  std::string f(kMaxHeader + payload.size(), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(f.data());
  const size_t h = BuildHeader(p, opcode, payload.size(), true);
  std::memcpy(p + h, payload.data(), payload.size());
  MaskBytes(p + h, payload.size(), 0);
  f.resize(h + payload.size());
  return f;
}

std::string MaskedText(const std::string& text) { return MaskedFrame(kText, text); }

// Many clients on one epoll loop: each connects, upgrades, registers with the text that
// `registration(i)` gives and sends a ping whose answer confirms the registration; after that it
// answers the relay's pings and counts the "client_joined" and "client_left" notices it reads.
// Drive() runs the loop; between calls the clients sit unread. One thread drives a Crowd; its
// counters may be read from others. Clients are numbered from `first` (registration(first + i)).
class Crowd {
 public:
  Crowd(const Options& o, size_t n, std::function<std::string(size_t)> registration,
        size_t first = 0, size_t inflight = 0)
      : o_(o),
        clients_(n),
        registration_(std::move(registration)),
        first_(first),
        inflight_(inflight > 0 ? inflight : static_cast<size_t>(o.inflight)),
        ep_(::epoll_create1(EPOLL_CLOEXEC)),
        ping_(MaskedText("{\"type\":\"ping\"}")) {}

  // Runs until `done()` holds (checked between rounds of events), `limit` passes (an error), or,
  // with `fail_fast`, a client fails. True when `done()` held; *err names the first failure.
  bool Drive(const std::function<bool()>& done, Clock::duration limit, bool fail_fast) {
    if (t0_ == Clock::time_point{}) t0_ = last_registered_ = Clock::now();
    const Clock::time_point give_up = Clock::now() + limit;
    std::vector<epoll_event> events(256);
    Message m;
    for (;;) {
      while (started_ < clients_.size() && in_flight_ < inflight_) Start();
      if (done()) return true;
      if (fail_fast && dead_ > 0) return false;
      if (Clock::now() > give_up) {
        if (err_.empty()) {
          err_ = "not done within " + std::to_string(duration_cast<seconds>(limit).count()) +
                 " s (" + std::to_string(registered_.load()) + " of " +
                 std::to_string(clients_.size()) + " registered)";
        }
        return false;
      }
      const int got = ::epoll_wait(ep_.get(), events.data(), static_cast<int>(events.size()), 20);
      for (int e = 0; e < got; ++e) Serve(events[e].data.u64, events[e].events, &m);
    }
  }

  // Stops reading every registered client; they stay connected.
  void Deafen() {
    for (auto& c : clients_) {
      if (c.state == kIdle) ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
      if (c.state == kIdle) c.state = kDeaf;
    }
  }
  // Closes clients [first, last) at once.
  void Close(size_t first, size_t last) {
    for (size_t i = first; i < last && i < clients_.size(); ++i) {
      Client& c = clients_[i];
      if (c.state == kDead || c.state == kClosed) continue;
      if (c.state != kIdle && c.state != kDeaf) --in_flight_;
      c.fd.Reset();  // closing the descriptor takes it out of the epoll set
      c.state = kClosed;
    }
  }
  int fd(size_t i) const { return clients_[i].fd.get(); }

  size_t size() const { return clients_.size(); }
  size_t registered() const { return registered_.load(std::memory_order_relaxed); }
  size_t dead() const { return dead_.load(std::memory_order_relaxed); }
  uint64_t joined() const { return joined_.load(std::memory_order_relaxed); }
  uint64_t left() const { return left_.load(std::memory_order_relaxed); }
  uint64_t lists() const { return lists_.load(std::memory_order_relaxed); }
  Clock::time_point start() const { return t0_; }
  Clock::time_point last_registered() const { return last_registered_; }
  const std::string& error() const { return err_; }

 private:
  enum State { kConnecting, kHandshake, kRegistering, kIdle, kDeaf, kClosed, kDead };
  struct Client {
    State state = kConnecting;
    UniqueFd fd;
    Buffer buf{2048};
    Assembler as;
    std::string accept;
  };

  void Start() {
    const size_t i = started_++;
    Client& c = clients_[i];
    // Loopback clients spread over 127.0.0.1 to 127.0.0.N.
    const uint32_t source = o_.sources > 1 && o_.host.rfind("127.", 0) == 0
                                ? 0x7f000001u + (first_ + i) % o_.sources
                                : 0;
    c.fd.Reset(DialTcp(o_.host, o_.port, true, &err_, 0, source));
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    ++in_flight_;
    if (!c.fd.valid() || ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) {
      c.state = kDead;
      ++dead_;
      --in_flight_;
    }
  }

  void Kill(Client& c, const std::string& why) {
    if (c.state == kDead || c.state == kClosed) return;
    if (c.state != kIdle && c.state != kDeaf) --in_flight_;
    if (err_.empty()) err_ = why;
    c.state = kDead;
    ++dead_;
    c.fd.Reset();
  }

  void Serve(size_t i, uint32_t what, Message* m) {
    Client& c = clients_[i];
    if (c.state == kDead || c.state == kClosed || c.state == kDeaf) return;
    if (c.state == kConnecting) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) return Kill(c, std::string("connect: ") + std::strerror(so_error));
      if (!(what & EPOLLOUT)) return;
      if (!SendNow(c.fd.get(), HandshakeRequest(o_.host, o_.port, &c.accept))) {
        return Kill(c, "could not send the handshake");
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
      c.state = kHandshake;
      return;
    }
    const ssize_t rd = c.buf.ReadFrom(c.fd.get());
    if (rd == 0 || (rd < 0 && errno != EAGAIN && errno != EINTR)) {
      return Kill(c, c.state == kIdle ? "the relay dropped an idle client"
                                      : "connection closed during registration");
    }
    if (c.state == kHandshake) {
      std::string_view seen(reinterpret_cast<const char*>(c.buf.begin()), c.buf.size());
      const size_t end = seen.find("\r\n\r\n");
      if (end == std::string_view::npos) return;
      std::string herr;
      if (!CheckHandshakeResponse(seen.substr(0, end + 4), c.accept, &herr)) return Kill(c, herr);
      c.buf.r += end + 4;
      if (!SendNow(c.fd.get(), MaskedText(registration_(first_ + i)) + ping_)) {
        return Kill(c, "could not send the registration");
      }
      c.state = kRegistering;
    }
    std::string perr;
    int rc;
    while ((rc = c.as.Next(&c.buf, m, &perr)) > 0) {
      if (m->opcode == kPing) {
        SendNow(c.fd.get(), MaskedFrame(kPong, m->text()));
        continue;
      }
      if (m->opcode == kClose) {
        rc = -1;
        perr = "the relay closed a client";
        break;
      }
      if (m->opcode != kText) continue;
      // Relays order the keys differently: the type may come last.
      const std::string_view t = m->text();
      if (t.substr(0, 21) == "{\"type\":\"device_list\"") {
        lists_.store(lists_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        continue;
      }
      if (t.find("\"client_joined\"") != std::string_view::npos) {
        ++joined_;
      } else if (t.find("\"client_left\"") != std::string_view::npos) {
        ++left_;
      } else if (c.state == kRegistering && t.find("\"pong\"") != std::string_view::npos) {
        c.state = kIdle;
        ++registered_;
        --in_flight_;
        last_registered_ = Clock::now();
      } else if (t.find("\"error\"") != std::string_view::npos) {
        rc = -1;
        perr = "registration refused: " + std::string(m->text().substr(0, 200));
        break;
      }
    }
    if (rc < 0) return Kill(c, perr);
    // Idle clients keep only what a partial frame needs.
    if (c.buf.size() == 0 && c.buf.data.size() > 4096) c.buf = Buffer(2048);
  }

  const Options& o_;
  std::vector<Client> clients_;
  std::function<std::string(size_t)> registration_;
  const size_t first_, inflight_;
  UniqueFd ep_;
  const std::string ping_;
  std::string err_;
  size_t started_ = 0, in_flight_ = 0;
  std::atomic<size_t> registered_{0}, dead_{0};
  std::atomic<uint64_t> joined_{0}, left_{0};
  std::atomic<uint64_t> lists_{0};  // device lists read (written by the driving thread only)
  Clock::time_point t0_{}, last_registered_{};
};

// One set of clients split over --crowd-threads Crowds, each driven by a thread of its own, so
// that the load program's reading does not bound how fast a relay can go.
class Crowds {
 public:
  Crowds(const Options& o, size_t n, const std::function<std::string(size_t)>& registration) {
    const size_t k = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(o.crowd_threads), n));
    for (size_t j = 0; j < k; ++j) {
      const size_t from = n * j / k, to = n * (j + 1) / k;
      parts_.push_back(std::make_unique<Crowd>(
          o, to - from, registration, from,
          std::max<size_t>(1, static_cast<size_t>(o.inflight) * (j + 1) / k -
                                  static_cast<size_t>(o.inflight) * j / k)));
    }
  }
  // Drives every part until `done()` holds (true), a client fails with `fail_fast`, or `limit`
  // passes (false, error() says why). `done` is called from the driving threads.
  bool Drive(const std::function<bool()>& done, Clock::duration limit, bool fail_fast) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (auto& p : parts_) {
      Crowd* c = p.get();
      threads.emplace_back([&, c] {
        if (!c->Drive([&] { return failed.load() || done(); }, limit, fail_fast))
          failed.store(true);
      });
    }
    for (auto& t : threads) t.join();
    return !failed.load() && done();
  }
  // Client i of the whole set.
  void Close(size_t first, size_t last) {
    for (size_t j = 0, base = 0; j < parts_.size(); base += parts_[j]->size(), ++j) {
      const size_t lo = std::max(first, base), hi = std::min(last, base + parts_[j]->size());
      if (lo < hi) parts_[j]->Close(lo - base, hi - base);
    }
  }
  size_t registered() const { return Sum(&Crowd::registered); }
  size_t dead() const { return Sum(&Crowd::dead); }
  uint64_t joined() const { return Sum(&Crowd::joined); }
  uint64_t left() const { return Sum(&Crowd::left); }
  uint64_t lists() const { return Sum(&Crowd::lists); }
  Clock::time_point start() const {
    Clock::time_point t = parts_[0]->start();
    for (auto& p : parts_) t = std::min(t, p->start());
    return t;
  }
  Clock::time_point last_registered() const {
    Clock::time_point t = parts_[0]->last_registered();
    for (auto& p : parts_) t = std::max(t, p->last_registered());
    return t;
  }
  std::string error() const {
    for (auto& p : parts_) {
      if (!p->error().empty()) return p->error();
    }
    return "";
  }

 private:
  template <typename F>
  uint64_t Sum(F f) const {
    uint64_t s = 0;
    for (auto& p : parts_) s += ((*p).*f)();
    return s;
  }
  std::vector<std::unique_ptr<Crowd>> parts_;
};

void RunConnections(const Options& o, size_t n) {
  Result r(o, "connections");
  r.Add("clients", uint64_t{n});
  if (o.direct) return;  // there is no relay to hold the connections
  ProcStatus before, after;
  const bool have_pid = o.pid > 0 && ReadStatus(o.pid, &before);
  const std::string hash_base = NewId("c");
  Crowds crowd(o, n, [&](size_t i) {
    return RegisterText(hash_base + std::to_string(i / 2), i % 2 == 0 ? "share" : "use",
                        std::string("c").append(std::to_string(i)));
  });
  std::mutex hold_mu;  // the driving threads share the hold's end
  // Once every client has registered (or failed), they are held idle for --hold seconds before
  // the relay's memory is read.
  Clock::time_point hold_until{};
  crowd.Drive(
      [&] {
        if (crowd.registered() + crowd.dead() < n) return false;
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(hold_mu);
        if (hold_until == Clock::time_point{}) {
          hold_until = now + duration_cast<Clock::duration>(std::chrono::duration<double>(o.hold));
        }
        return now >= hold_until;
      },
      seconds(120), false);
  const size_t registered = crowd.registered();
  const double secs = std::max(Secs(crowd.last_registered() - crowd.start()), 1e-9);
  r.Add("registered", uint64_t{registered}).Add("failed", uint64_t{n - registered});
  r.Add("reg_s", static_cast<double>(registered) / secs).Add("hold_s", o.hold);
  if (have_pid && ReadStatus(o.pid, &after)) {
    const double per = static_cast<double>(std::max<size_t>(registered, 1));
    r.Add("rss_before_kb", before.rss_kb).Add("rss_after_kb", after.rss_kb);
    r.Add("rss_kb_per_conn",
          (static_cast<double>(after.rss_kb) - static_cast<double>(before.rss_kb)) / per);
    r.Add("anon_before_kb", before.anon_kb).Add("anon_after_kb", after.anon_kb);
    r.Add("kb_per_conn",
          (static_cast<double>(after.anon_kb) - static_cast<double>(before.anon_kb)) / per);
    r.Add("threads_before", before.threads).Add("threads_after", after.threads);
  }
  r.Print(registered == n && crowd.error().empty(), crowd.error());
}

// ---- probes: how long another group waits ----

// A tunnel in a group of its own that keeps one 64 B frame going back and forth (1 ms apart)
// while a scenario runs: its worst round trip is how long the scenario held up unrelated traffic.
class RoundTripProbe {
 public:
  bool Start(const Options& o, std::string* err) {
    if (!SetupPair(o, &pair_, err)) return false;
    echo_ = std::thread([this] { Echo(); });
    run_ = std::thread([this] { Loop(); });
    return true;
  }
  // Stops after the round trip in flight, however long it takes (up to 120 s).
  void Stop() {
    stop_.store(true);
    if (run_.joinable()) run_.join();
    if (pair_.use) ::shutdown(pair_.use->fd(), SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
  }
  ~RoundTripProbe() { Stop(); }
  // After Stop():
  double worst_ms() const { return worst_ms_; }
  uint64_t rounds() const { return rounds_; }
  std::vector<double> samples() const { return samples_; }
  const std::string& error() const { return err_.empty() ? echo_err_ : err_; }

 private:
  void Loop() {
    Message m;
    for (uint64_t k = 0; !stop_.load(); ++k) {
      const std::vector<uint8_t> f = MakeFrame(pair_.id, k, 64);
      const Clock::time_point t0 = Clock::now();
      if (!pair_.share->Send(kBinary, f.data(), f.size(), &err_) ||
          !pair_.share->Read(&m, t0 + seconds(120), &err_)) {
        return;
      }
      const double ms = Secs(Clock::now() - t0) * 1e3;
      worst_ms_ = std::max(worst_ms_, ms);
      samples_.push_back(ms);
      if (m.opcode != kBinary || !CheckFrame(m.data.data(), m.data.size(), pair_.id, k, &err_)) {
        if (err_.empty()) err_ = "unexpected message instead of the echo";
        return;
      }
      rounds_ = k + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Echo() {
    Message m;
    std::string e;
    while (pair_.use->Read(&m, Clock::now() + seconds(3600), &e)) {
      if (m.opcode == kBinary && !pair_.use->Send(kBinary, m.data.data(), m.data.size(), &e)) break;
    }
    if (!stop_.load()) echo_err_ = "echo: " + e;
  }

  TunnelPair pair_;
  std::atomic<bool> stop_{false};
  std::thread run_, echo_;
  double worst_ms_ = 0;  // the loop's; read after Stop()
  std::vector<double> samples_;
  uint64_t rounds_ = 0;
  std::string err_, echo_err_;
};

// Registrations in a group of their own, one after another (20 ms apart), each timed from the
// TCP connect to the answer of a ping sent after the registration; each client leaves again.
class RegistrationProbe {
 public:
  explicit RegistrationProbe(const Options& o) : o_(o) {}
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~RegistrationProbe() { Stop(); }
  double worst_ms() const { return worst_ms_; }
  uint64_t count() const { return count_; }
  const std::string& error() const { return err_; }

 private:
  void Loop() {
    const std::string hash = NewId("g");
    Message m;
    while (!stop_.load()) {
      const std::string id = NewId("r");
      const Clock::time_point t0 = Clock::now();
      Conn c(true);
      if (!c.Dial(o_.host, o_.port, &err_, 0, seconds(120)) ||
          !c.SendText(RegisterText(hash, "use", id), &err_) ||
          !c.SendText("{\"type\":\"ping\"}", &err_) ||
          !c.WaitText("\"pong\"", &m, t0 + seconds(120), &err_)) {
        err_ = "registration: " + err_;
        return;
      }
      worst_ms_ = std::max(worst_ms_, Secs(Clock::now() - t0) * 1e3);
      ++count_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const Options& o_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  double worst_ms_ = 0;
  uint64_t count_ = 0;
  std::string err_;
};

void AddProbes(Result& r, const RoundTripProbe& rt, const RegistrationProbe* reg) {
  r.Add("tunnel_worst_ms", rt.worst_ms()).Add("tunnel_rounds", rt.rounds());
  if (reg != nullptr) r.Add("reg_worst_ms", reg->worst_ms()).Add("reg_count", reg->count());
}

std::string ProbeError(const RoundTripProbe& rt, const RegistrationProbe* reg) {
  if (!rt.error().empty()) return "tunnel: " + rt.error();
  if (reg != nullptr && !reg->error().empty()) return reg->error();
  return "";
}

// ---- group formation and departure ----

// `n` clients join one group (at most --inflight registrations at once) while a tunnel in another
// group keeps a round trip going and registrations in a third are timed. The group has formed
// when every client's registration is confirmed and every member has been told of every later
// one (n(n-1)/2 "client_joined" in all). With `leave`: a group of n + 1 is formed first
// (unmeasured), then n of them close their sockets at once; done when the one that stays has
// heard n "client_left".
void RunFormation(const Options& o, size_t n, bool leave) {
  Result r(o, leave ? "leave" : "formation");
  r.Add("clients", uint64_t{n});
  if (o.direct) return;
  const std::string hash = NewId("g");
  const size_t total = leave ? n + 1 : n;
  Crowds crowd(o, total, [&](size_t i) {
    return RegisterText(hash, "use", std::string("f").append(std::to_string(i)));
  });
  const uint64_t pairs = static_cast<uint64_t>(total) * (total - 1) / 2;
  auto formed = [&] { return crowd.registered() == total && crowd.joined() >= pairs; };
  const Clock::duration limit = seconds(o.form_limit);
  if (leave) {
    const Clock::time_point form_t0 = Clock::now();
    const bool ok = crowd.Drive(formed, limit, true);
    r.Add("form_s", Secs(Clock::now() - form_t0));
    if (!ok) {
      r.Print(false, "forming the group: " + crowd.error());
      return;
    }
  }
  std::string err;
  RoundTripProbe rt;
  RegistrationProbe reg(o);
  if (!rt.Start(o, &err)) {
    r.Print(false, "setup: " + err);
    return;
  }
  reg.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point t0 = Clock::now();
  bool ok;
  if (!leave) {
    ok = crowd.Drive(formed, limit, true);
    r.Add("form_s", Secs(Clock::now() - t0));
  } else {
    // Client 0 may not be the first registered, but it is the one that stays.
    crowd.Close(1, total);
    ok = crowd.Drive([&] { return crowd.left() >= n; }, limit, true);
    r.Add("leave_s", Secs(Clock::now() - t0));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rt.Stop();
  reg.Stop();
  AddProbes(r, rt, &reg);
  r.Add("registered", uint64_t{crowd.registered()}).Add("joined", crowd.joined());
  if (leave) r.Add("left", crowd.left());
  if (!ok) err = crowd.error();
  if (err.empty()) err = ProbeError(rt, &reg);
  r.Print(ok && err.empty(), err);
}

// ---- a slow reader of the relay's log ----

// One client sends messages of an unknown type (--unknown-size bytes of type each) as fast as the
// relay takes them, for --log-duration seconds, while a tunnel in another group keeps a round trip
// going and registrations in a third are timed. Meant for a relay whose standard error goes to a
// slow reader (run.sh: `tolvane_load drain`).
void RunSlowLog(const Options& o) {
  Result r(o, "slow_log");
  r.Add("secs", o.log_duration);
  if (o.direct) return;
  std::string err;
  Conn flooder(true);
  if (!RegisterConfirmed(o, &flooder, NewId("g"), "share", NewId("x"), &err)) {
    r.Print(false, "setup: " + err);
    return;
  }
  RoundTripProbe rt;
  RegistrationProbe reg(o);
  if (!rt.Start(o, &err)) {
    r.Print(false, "setup: " + err);
    return;
  }
  reg.Start();
  std::string batch;
  for (int k = 0; k < 32; ++k) {
    std::string type = "bench_unknown_" + std::to_string(k) + "_";
    type.append(std::max<size_t>(o.unknown_size, type.size() + 1) - type.size(), 'u');
    batch += MaskedText("{\"type\":\"" + type + "\"}");
  }
  timeval tv{0, 100000};
  ::setsockopt(flooder.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point until =
      t0 + duration_cast<Clock::duration>(std::chrono::duration<double>(o.log_duration));
  uint64_t sent_bytes = 0;
  size_t at = 0;
  while (Clock::now() < until) {
    const ssize_t k = ::send(flooder.fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      err = std::string("flood: ") + std::strerror(errno);
      break;
    }
    sent_bytes += static_cast<uint64_t>(k);
    at = (at + static_cast<size_t>(k)) % batch.size();
  }
  const double secs = Secs(Clock::now() - t0);
  rt.Stop();
  reg.Stop();
  const double msgs = static_cast<double>(sent_bytes) / (static_cast<double>(batch.size()) / 32);
  r.Add("unknown_sent", msgs).Add("unknown_s", msgs / std::max(secs, 1e-9));
  AddProbes(r, rt, &reg);
  if (err.empty()) err = ProbeError(rt, &reg);
  r.Print(err.empty(), err);
}

// Reads the standard input at --rate KiB/s (in 64 steps a second) and writes it to the standard
// output: a log collector that falls behind.
int RunDrain(double kib_s) {
  const size_t step = std::max<size_t>(1, static_cast<size_t>(kib_s * 1024 / 64));
  std::vector<char> buf(step);
  Clock::time_point next = Clock::now();
  for (;;) {
    size_t got = 0;
    while (got < step) {
      const ssize_t k = ::read(0, buf.data() + got, step - got);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        if (got > 0 && ::write(1, buf.data(), got) < 0) return 1;
        return 0;
      }
      got += static_cast<size_t>(k);
    }
    if (::write(1, buf.data(), got) < 0) return 1;
    next += std::chrono::microseconds(1000000 / 64);
    std::this_thread::sleep_until(next);
  }
}

// ---- attacks ----

// A member that reads everything its group sends it, on a thread of its own, and counts the
// messages `wanted` accepts; it fails when its connection ends or a message is wrong.
class ReadingMember {
 public:
  ReadingMember(std::function<int(const Message&)> wanted) : wanted_(std::move(wanted)) {}
  bool Start(const Options& o, const std::string& hash, std::string* err) {
    if (!RegisterConfirmed(o, &conn_, hash, "use", NewId("m"), err)) return false;
    thread_ = std::thread([this] {
      Message m;
      for (;;) {
        std::string e;
        if (!conn_.Read(&m, Clock::now() + std::chrono::milliseconds(200), &e)) {
          if (conn_.timed_out() && !stop_.load()) continue;
          if (!stop_.load()) err_ = e;
          return;
        }
        if (m.opcode == kClose) {
          err_ = "closed by the relay";
          return;
        }
        const int v = wanted_(m);
        if (v < 0) {
          err_ = "a message arrived wrong";
          return;
        }
        count_.fetch_add(static_cast<uint64_t>(v));
      }
    });
    return true;
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~ReadingMember() { Stop(); }
  uint64_t count() const { return count_.load(); }
  bool alive() const { return err_.empty(); }  // after Stop()
  const std::string& error() const { return err_; }

 private:
  std::function<int(const Message&)> wanted_;
  Conn conn_{true};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
  std::string err_;
};

// A device list of `size` bytes carrying `seq`.
std::string BigList(uint64_t seq, size_t size) {
  std::string t = "{\"type\":\"device_list\",\"seq\":\"" + std::to_string(seq) +
                  "\",\"devices\":[{\"bus_id\":\"1-1\",\"dev_id\":65537,\"speed\":3,\"name\":\"";
  const std::string tail = "\"}]}";
  t.append(size - t.size() - tail.size(), 'a' + static_cast<char>(seq % 26));
  return t + tail;
}

// The three attacks: "broadcast" (500 members that stop reading and one sharer sending 8 device
// lists of about 1 MiB), "names" (4 clients named with 0.875 MiB of '<' each join a group of 500
// members that stop reading, one after the other under one client_id), "pings" (300 clients send
// WebSocket pings, 8 MiB each, and never read the pongs). Meanwhile a tunnel in another group
// keeps a round trip going. Reported: the relay's peak resident memory (VmHWM of --pid, so the
// relay should be fresh), that tunnel's worst round trip, whether the relay still registers a new
// client afterwards, and whether three members that read everything stayed connected.
void RunAttack(const Options& o) {
  Result r(o, "attack");
  const std::string kind = o.attack;
  r.Add("attack", kind);
  if (o.direct) return;
  if (kind != "broadcast" && kind != "names" && kind != "pings") {
    r.Print(false, "unknown attack " + kind);
    return;
  }
  ProcStatus before;
  if (o.pid > 0) ReadStatus(o.pid, &before);
  std::string err;
  RoundTripProbe rt;
  if (!rt.Start(o, &err)) {
    r.Print(false, "setup: " + err);
    return;
  }
  const std::string hash = NewId("g");
  constexpr size_t kLists = 8, kListBytes = 1048000;
  constexpr size_t kJoins = 4, kNameBytes = 917504;
  std::vector<std::string> lists;
  if (kind == "broadcast") {
    for (size_t k = 0; k < kLists; ++k) lists.push_back(BigList(k, kListBytes));
  }
  auto wanted = [&](const Message& m) -> int {
    if (m.opcode != kText) return 0;
    const std::string_view t = m.text();
    if (kind == "broadcast" && t.substr(0, 22) == "{\"type\":\"device_list\",") {
      // Each reader has its own position: lists arrive in order.
      return 1;
    }
    if (kind == "names" && t.size() > kNameBytes &&
        t.find("\"client_joined\"") != std::string_view::npos) {
      return 1;
    }
    return 0;
  };
  std::vector<std::unique_ptr<ReadingMember>> readers;
  std::vector<uint64_t> next_seq(3, 0);
  for (size_t i = 0; i < 3 && err.empty(); ++i) {
    readers.push_back(std::make_unique<ReadingMember>([&, i](const Message& m) -> int {
      const int v = wanted(m);
      if (v > 0 && kind == "broadcast") {
        const uint64_t k = next_seq[i]++;
        if (k >= lists.size() || m.text() != lists[k]) return -1;
      }
      return v;
    }));
    if (kind != "pings" && !readers.back()->Start(o, hash, &err)) break;
    if (kind == "pings" && !readers.back()->Start(o, NewId("g"), &err)) break;
  }
  Conn sharer(true);
  if (err.empty() && kind == "broadcast")
    RegisterConfirmed(o, &sharer, hash, "share", NewId("s"), &err);
  const size_t crowd_n = kind == "pings" ? 300 : 500;
  const std::string crowd_hash = NewId("g");
  Crowd crowd(o, crowd_n, [&](size_t i) {
    if (kind == "pings")
      return RegisterText(crowd_hash + std::to_string(i), "share",
                          std::string("p").append(std::to_string(i)));
    return RegisterText(hash, "use", std::string("n").append(std::to_string(i)));
  });
  if (err.empty() &&
      !crowd.Drive([&] { return crowd.registered() == crowd_n; }, seconds(120), true)) {
    err = "setup: " + crowd.error();
  }
  if (!err.empty()) {
    rt.Stop();
    r.Print(false, err);
    return;
  }
  crowd.Deafen();
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point until = t0 + seconds(o.attack_limit);
  uint64_t sent = 0;
  std::string attack_err;
  if (kind == "broadcast") {
    // The relay may stop reading the sharer for good; the sends give up at the limit.
    timeval tv{0, 200000};
    ::setsockopt(sharer.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (size_t k = 0; k < kLists; ++k) {
      const std::string f = MaskedText(lists[k]);
      size_t at = 0;
      while (at < f.size() && Clock::now() < until) {
        const ssize_t w = ::send(sharer.fd(), f.data() + at, f.size() - at, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w < 0) {
          attack_err = std::string("sharer: ") + std::strerror(errno);
          break;
        }
        at += static_cast<size_t>(w);
        sent += static_cast<uint64_t>(w);
      }
      if (at < f.size()) break;
    }
    while (Clock::now() < until) {
      bool all = true;
      for (auto& m : readers) all = all && m->count() >= kLists;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (kind == "names") {
    const std::string name(kNameBytes, '<');
    for (size_t k = 0; k < kJoins && Clock::now() < until; ++k) {
      Conn big(true);
      Message m;
      const std::string reg = "{\"type\":\"register\",\"hash\":\"" + hash +
                              "\",\"mode\":\"share\",\"client_id\":\"big\",\"name\":\"" + name +
                              "\"}";
      std::string e;
      if (!big.Dial(o.host, o.port, &e, 0, seconds(30)) || !big.SendText(reg, &e) ||
          !big.SendText("{\"type\":\"ping\"}", &e) ||
          !big.WaitText("\"pong\"", &m, Clock::now() + seconds(30), &e)) {
        attack_err = "joining with a long name: " + e;
        break;
      }
      sent += reg.size();
    }
    while (Clock::now() < until) {
      bool all = true;
      for (auto& m : readers) all = all && m->count() >= kJoins;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    std::string batch;
    const std::string payload(125, 'p');
    while (batch.size() < 65536) batch += MaskedFrame(kPing, payload);
    const uint64_t each = 8u << 20;
    std::vector<std::thread> senders;
    std::atomic<uint64_t> total{0};
    for (size_t t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        std::vector<uint64_t> done(crowd_n, 0);
        for (bool busy = true; busy && Clock::now() < until;) {
          busy = false;
          for (size_t i = t; i < crowd_n; i += 4) {
            if (done[i] >= each) continue;
            busy = true;
            const size_t at = done[i] % batch.size();
            const ssize_t w =
                ::send(crowd.fd(i), batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
            if (w > 0) {
              done[i] += static_cast<uint64_t>(w);
              total.fetch_add(static_cast<uint64_t>(w));
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
              done[i] = each;  // the relay ended it
            }
          }
        }
      });
    }
    for (auto& t : senders) t.join();
    sent = total.load();
  }
  const double attack_s = Secs(Clock::now() - t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProcStatus after;
  const bool present = o.pid > 0 && ReadStatus(o.pid, &after);
  Conn fresh(true);
  std::string fresh_err;
  const bool relay_alive =
      RegisterConfirmed(o, &fresh, NewId("g"), "use", NewId("a"), &fresh_err) &&
      (o.pid <= 0 || present);
  rt.Stop();
  bool readers_alive = true;
  uint64_t got = UINT64_MAX;
  for (auto& m : readers) {
    m->Stop();
    readers_alive = readers_alive && m->alive();
    got = std::min(got, m->count());
    if (!m->alive() && attack_err.empty()) attack_err = "a reading member: " + m->error();
  }
  r.Add("attack_s", attack_s).Add("sent_mib", static_cast<double>(sent) / 1048576);
  if (present) {
    r.Add("rss_before_mib", static_cast<double>(before.rss_kb) / 1024);
    r.Add("peak_rss_mib", static_cast<double>(after.hwm_kb) / 1024);
    r.Add("rss_after_mib", static_cast<double>(after.rss_kb) / 1024);
  }
  r.Add("relay_alive", uint64_t{relay_alive}).Add("readers_alive", uint64_t{readers_alive});
  if (kind != "pings") r.Add("readers_got", got);
  AddProbes(r, rt, nullptr);
  std::string e = !relay_alive ? "the relay did not register a new client: " + fresh_err
                               : ProbeError(rt, nullptr);
  if (e.empty()) e = attack_err;
  // What the relay did to the attackers is the measurement; only a dead relay or a lost reading
  // member fails the line.
  r.Print(relay_alive && readers_alive && rt.error().empty(), e);
}

// ---- attacks on a loop's fairness ----

// GET /health on a new connection every 10 ms (so that the requests go to every loop in turn),
// each timed from the connect to the end of the reply.
class HealthProbe {
 public:
  explicit HealthProbe(const Options& o) : o_(o) {}
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~HealthProbe() { Stop(); }
  // After Stop():
  double worst_ms() const { return worst_ms_; }
  double p50_ms() const {
    std::vector<double> v = samples_;
    return Percentile(v, 0.5);
  }
  uint64_t count() const { return samples_.size(); }
  const std::string& error() const { return err_; }

 private:
  void Loop() {
    const std::string req =
        "GET /health HTTP/1.1\r\nHost: " + o_.host + "\r\nConnection: close\r\n\r\n";
    while (!stop_.load()) {
      const Clock::time_point t0 = Clock::now();
      UniqueFd fd(DialTcp(o_.host, o_.port, false, &err_));
      if (!fd.valid()) return;
      timeval tv{60, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!SendNow(fd.get(), req)) {
        err_ = "health: could not send the request";
        return;
      }
      std::string got;
      char buf[1024];
      while (got.find("\"ok\"}") == std::string::npos) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          err_ = n == 0 ? "health: closed before the reply" : "health: no reply within 60 s";
          return;
        }
        got.append(buf, static_cast<size_t>(n));
      }
      const double ms = Secs(Clock::now() - t0) * 1e3;
      worst_ms_ = std::max(worst_ms_, ms);
      samples_.push_back(ms);
      fd.Reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const Options& o_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  double worst_ms_ = 0;
  std::vector<double> samples_;
  std::string err_;
};

// --probes tunnels set up one after another, so that their ends land on every loop of a relay
// that deals connections to its loops in turn; the figures are those of the probe that waited
// longest (the one on the attacker's loop).
class ProbeSet {
 public:
  bool Start(const Options& o, std::string* err) {
    for (int i = 0; i < std::max(1, o.probes); ++i) {
      probes_.push_back(std::make_unique<RoundTripProbe>());
      if (!probes_.back()->Start(o, err)) return false;
    }
    return true;
  }
  void Stop() {
    for (auto& p : probes_) p->Stop();
  }
  void Add(Result& r) const {
    const RoundTripProbe* worst = nullptr;
    for (auto& p : probes_) {
      if (worst == nullptr || p->worst_ms() > worst->worst_ms()) worst = p.get();
    }
    if (worst == nullptr) return;
    std::vector<double> v = worst->samples();
    r.Add("tunnel_worst_ms", worst->worst_ms()).Add("tunnel_p50_ms", Percentile(v, 0.5));
    std::vector<double> all;
    for (auto& p : probes_) {
      std::vector<double> s = p->samples();
      all.insert(all.end(), s.begin(), s.end());
    }
    r.Add("tunnels_p50_ms", Percentile(all, 0.5)).Add("tunnel_rounds", uint64_t{all.size()});
  }
  std::string error() const {
    for (auto& p : probes_) {
      if (!p->error().empty()) return "tunnel: " + p->error();
    }
    return "";
  }

 private:
  std::vector<std::unique_ptr<RoundTripProbe>> probes_;
};

// "flood": a sharer streams {"type":"device_list"} into its own group of --flood-members members
// that read everything, for --attack-limit seconds, while tunnels in other groups keep round
// trips going (ProbeSet) and /health is asked every 10 ms. Reported: the worst round trip, the
// /health figures, and the sharer's throughput (lists the relay took, and delivered per second).
void RunFlood(const Options& o) {
  Result r(o, "attack");
  r.Add("attack", std::string("flood"));
  std::string err;
  const std::string hash = NewId("g");
  const size_t n = static_cast<size_t>(std::max(1, o.flood_members));
  Crowds crowd(o, n, [&](size_t i) {
    return RegisterText(hash, "use", std::string("f").append(std::to_string(i)));
  });
  if (!crowd.Drive([&] { return crowd.registered() == n; }, seconds(120), true)) {
    r.Print(false, "setup: " + crowd.error());
    return;
  }
  Conn sharer(true);
  if (!RegisterConfirmed(o, &sharer, hash, "share", NewId("s"), &err)) {
    r.Print(false, "setup: " + err);
    return;
  }
  ProbeSet probes;
  if (!probes.Start(o, &err)) {
    probes.Stop();
    r.Print(false, "setup: " + err);
    return;
  }
  HealthProbe health(o);
  std::atomic<bool> stop{false};
  std::thread readers([&] { crowd.Drive([&] { return stop.load(); }, seconds(3600), true); });
  health.Start();
  // Lists masked once, 64 KiB of them at a time.
  const std::string one = MaskedText("{\"type\":\"device_list\"}");
  std::string batch;
  while (batch.size() + one.size() <= 65536) batch += one;
  const uint64_t per_batch = batch.size() / one.size();
  timeval tv{0, 200000};
  ::setsockopt(sharer.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point until = t0 + seconds(o.attack_limit);
  uint64_t sent = 0;
  size_t at = 0;
  std::string attack_err;
  while (Clock::now() < until) {
    const ssize_t w = ::send(sharer.fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w < 0) {
      attack_err = std::string("sharer: ") + std::strerror(errno);
      break;
    }
    sent += static_cast<uint64_t>(w);
    at = (at + static_cast<size_t>(w)) % batch.size();
  }
  const double flood_s = Secs(Clock::now() - t0);
  const uint64_t lists_sent = sent / one.size();
  const uint64_t got_at_end = crowd.lists();
  // What was sent reaches every member (the relay drops nobody who reads); the probes go on
  // meanwhile, for at most as long again as the flood.
  const Clock::time_point drain_until = Clock::now() + seconds(std::min(30, o.attack_limit));
  while (crowd.lists() < lists_sent * n && Clock::now() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  health.Stop();
  probes.Stop();
  const uint64_t got = crowd.lists();
  stop.store(true);
  readers.join();
  (void)per_batch;
  r.Add("members", uint64_t{n}).Add("flood_s", flood_s).Add("lists_sent", lists_sent);
  r.Add("lists_s", static_cast<double>(lists_sent) / flood_s);
  r.Add("delivered_s", static_cast<double>(got_at_end) / flood_s);
  r.Add("delivered", got).Add("expected", lists_sent * n);
  probes.Add(r);
  r.Add("health_worst_ms", health.worst_ms()).Add("health_p50_ms", health.p50_ms());
  r.Add("health_count", health.count());
  std::string e = probes.error();
  if (e.empty() && !health.error().empty()) e = health.error();
  if (e.empty()) e = attack_err;
  if (e.empty() && crowd.dead() > 0) e = "a member was dropped: " + crowd.error();
  r.Print(e.empty(), e);
}

// "scrape": --clients idle clients (over --sources loopback addresses), then --scrapers
// connections each pipeline --pipelined GET requests of --scrape-path to --scrape-port and never
// read, while tunnels in other groups keep round trips going and /health is asked, for
// --attack-limit seconds.
void RunScrape(const Options& o) {
  Result r(o, "attack");
  r.Add("attack", std::string("scrape"));
  std::string err;
  const size_t n = o.clients.empty() ? 0 : o.clients[0];
  const std::string hash_base = NewId("c");
  Crowds crowd(o, n, [&](size_t i) {
    return RegisterText(hash_base + std::to_string(i / 2), i % 2 == 0 ? "share" : "use",
                        std::string("c").append(std::to_string(i)));
  });
  if (n > 0 && !crowd.Drive([&] { return crowd.registered() == n; }, seconds(180), true)) {
    r.Print(false, "setup: " + crowd.error());
    return;
  }
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    if (n > 0) crowd.Drive([&] { return stop.load(); }, seconds(3600), false);
  });
  ProbeSet probes;
  HealthProbe health(o);
  const int port = o.scrape_port > 0 ? o.scrape_port : o.port;
  const std::string path =
      !o.scrape_path.empty() ? o.scrape_path : (o.scrape_port > 0 ? "/metrics" : "/health");
  std::vector<UniqueFd> scrapers;
  std::string attack_err;
  if (probes.Start(o, &err)) {
    health.Start();
    std::string one = "GET " + path + " HTTP/1.1\r\nHost: " + o.host + "\r\n\r\n";
    std::string all;
    for (int i = 0; i < o.pipelined; ++i) all += one;
    for (int i = 0; i < o.scrapers && attack_err.empty(); ++i) {
      UniqueFd fd(DialTcp(o.host, port, false, &attack_err));
      if (!fd.valid()) break;
      // Sent whole where the socket takes it within a second; never read.
      timeval tv{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      size_t at = 0;
      while (at < all.size()) {
        const ssize_t w = ::send(fd.get(), all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      scrapers.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(seconds(o.attack_limit));
  }
  health.Stop();
  probes.Stop();
  stop.store(true);
  idle.join();
  r.Add("clients", uint64_t{n}).Add("scrapers", uint64_t{scrapers.size()});
  r.Add("pipelined", uint64_t(o.pipelined)).Add("path", path);
  probes.Add(r);
  r.Add("health_worst_ms", health.worst_ms()).Add("health_p50_ms", health.p50_ms());
  r.Add("health_count", health.count());
  std::string e = err.empty() ? probes.error() : "setup: " + err;
  if (e.empty() && !health.error().empty()) e = health.error();
  if (e.empty()) e = attack_err;
  r.Print(e.empty(), e);
}

// ---- command line ----

std::vector<size_t> ParseList(const std::string& s) {
  std::vector<size_t> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    size_t mult = 1;
    if (item.back() == 'k' || item.back() == 'K') mult = 1024;
    if (item.back() == 'm' || item.back() == 'M') mult = 1024 * 1024;
    out.push_back(static_cast<size_t>(std::strtoull(item.c_str(), nullptr, 10)) * mult);
  }
  return out;
}

[[noreturn]] void Usage(int code) {
  std::fputs(
      "usage: tolvane_load SCENARIO [options]\n"
      "  SCENARIO: throughput | latency | fanout | connections | formation | slow-log |\n"
      "            slow-reader | stuck-reader | attack | all (all but attack)\n"
      "            (free-port prints a free loopback port and exits; drain copies standard\n"
      "            input to standard output at --rate KiB/s)\n"
      "  --host ADDR        relay address (127.0.0.1)\n"
      "  --port P           relay port\n"
      "  --direct           plain loopback TCP inside this program instead of a relay\n"
      "  --label NAME       target name in the result lines\n"
      "  --tunnels 1,4      throughput: tunnels at once\n"
      "  --sizes 64,1k,...  throughput: frame sizes (whole binary messages)\n"
      "  --dirs one,both    throughput: one way and/or both ways\n"
      "  --duration S       throughput and fan-out rate: seconds per run (2)\n"
      "  --latency-sizes L  latency: frame sizes (64,16k)\n"
      "  --rounds N         latency: round trips per size (5000)\n"
      "  --members N        fan-out: using members (50)\n"
      "  --fanout-rounds N  fan-out: lists sent one at a time for the latency figures (2000)\n"
      "  --fanout-readers N fan-out: threads reading the members (0: one per member)\n"
      "  --fanout-window N  fan-out rate: list k goes out once k-N reached every member (32)\n"
      "  --clients N,...    connections: idle registered clients (2000)\n"
      "  --inflight N       connections: registrations in flight (128)\n"
      "  --pid PID          connections: the relay's process, for memory and threads\n"
      "  --slow-duration S  slow-reader: seconds of paced reading (10)\n"
      "  --stuck-duration S stuck-reader: seconds the reader reads nothing (15)\n"
      "  --slow-rate KB/S   slow-reader: the slow link's pace, 10^3 bytes per second (200)\n"
      "  --fast-rate MB/S   slow/stuck-reader: the unrelated tunnel's pace (200; 0: unpaced)\n"
      "  --join-interval MS slow/stuck-reader: a join in the third group this often (100)\n"
      "  --sources N        connections, formation, attack: loopback source addresses\n"
      "                     127.0.0.1 to 127.0.0.N for the many clients (16)\n"
      "  --crowd-threads N  connections, formation: threads reading the many clients (4)\n"
      "  --hold S           connections: seconds the clients stay idle before memory is read (2)\n"
      "  --form N,...       formation: clients joining one group (1000,3000)\n"
      "  --leave N,...      formation: clients leaving one group at once (5000)\n"
      "  --form-limit S     formation: seconds a group may take to form or leave (300)\n"
      "  --log-duration S   slow-log: seconds of unknown messages (10)\n"
      "  --unknown-size N   slow-log: bytes of each unknown type (100)\n"
      "  --attack KIND      attack: broadcast | names | pings | flood | scrape (broadcast)\n"
      "  --flood-members N  attack flood: members reading the flooded group (1000)\n"
      "  --probes N         attack flood, scrape: tunnels timed, set up one after another (8)\n"
      "  --scrapers N       attack scrape: connections pipelining requests, never reading (7)\n"
      "  --pipelined N      attack scrape: requests each of them sends (2000)\n"
      "  --scrape-port P    attack scrape: port of those requests (--port)\n"
      "  --scrape-path P    attack scrape: their path (/metrics with --scrape-port, else /health)\n"
      "  --attack-limit S   attack: seconds the attack may take; flood, scrape: its length (20)\n"
      "  --rate KIB/S       drain: the pace (256)\n",
      code == 0 ? stdout : stderr);
  std::exit(code);
}

int Main(int argc, char** argv) {
  if (argc < 2) Usage(2);
  Options o;
  o.scenario = argv[1];
  if (o.scenario == "-h" || o.scenario == "--help") Usage(0);
  if (o.scenario == "free-port") {  // for scripts: a loopback port that was free just now
    std::string err;
    int port = 0;
    UniqueFd fd(ListenLoopback(&port, &err));
    if (!fd.valid()) {
      std::fprintf(stderr, "tolvane_load: %s\n", err.c_str());
      return 1;
    }
    std::printf("%d\n", port);
    return 0;
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rate" && o.scenario == "drain" && i + 1 < argc) {
      o.drain_rate = std::atof(argv[++i]);
      continue;
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tolvane_load: %s needs a value\n", a.c_str());
        Usage(2);
      }
      return argv[++i];
    };
    if (a == "--host")
      o.host = value();
    else if (a == "--port")
      o.port = std::atoi(value().c_str());
    else if (a == "--direct")
      o.direct = true;
    else if (a == "--label")
      o.label = value();
    else if (a == "--tunnels")
      o.tunnels = ParseList(value());
    else if (a == "--sizes")
      o.sizes = ParseList(value());
    else if (a == "--latency-sizes")
      o.latency_sizes = ParseList(value());
    else if (a == "--duration")
      o.duration = std::atof(value().c_str());
    else if (a == "--rounds")
      o.rounds = std::atoi(value().c_str());
    else if (a == "--members")
      o.members = std::atoi(value().c_str());
    else if (a == "--fanout-rounds")
      o.fanout_rounds = std::atoi(value().c_str());
    else if (a == "--fanout-readers")
      o.fanout_readers = std::max(0, std::atoi(value().c_str()));
    else if (a == "--fanout-window")
      o.fanout_window = std::max(1, std::atoi(value().c_str()));
    else if (a == "--clients")
      o.clients = ParseList(value());
    else if (a == "--inflight")
      o.inflight = std::max(1, std::atoi(value().c_str()));
    else if (a == "--pid")
      o.pid = std::atoi(value().c_str());
    else if (a == "--slow-duration")
      o.slow_duration = std::atof(value().c_str());
    else if (a == "--stuck-duration")
      o.stuck_duration = std::atof(value().c_str());
    else if (a == "--slow-rate")
      o.slow_rate = std::atof(value().c_str()) * 1e3;
    else if (a == "--fast-rate")
      o.fast_rate = std::atof(value().c_str()) * 1e6;
    else if (a == "--crowd-threads")
      o.crowd_threads = std::max(1, std::atoi(value().c_str()));
    else if (a == "--sources")
      o.sources = static_cast<uint32_t>(std::max(1, std::atoi(value().c_str())));
    else if (a == "--hold")
      o.hold = std::atof(value().c_str());
    else if (a == "--form")
      o.form = ParseList(value());
    else if (a == "--leave")
      o.leave = ParseList(value());
    else if (a == "--form-limit")
      o.form_limit = std::max(1, std::atoi(value().c_str()));
    else if (a == "--unknown-size")
      o.unknown_size = ParseList(value()).at(0);
    else if (a == "--log-duration")
      o.log_duration = std::atof(value().c_str());
    else if (a == "--attack")
      o.attack = value();
    else if (a == "--flood-members")
      o.flood_members = std::atoi(value().c_str());
    else if (a == "--probes")
      o.probes = std::atoi(value().c_str());
    else if (a == "--scrapers")
      o.scrapers = std::atoi(value().c_str());
    else if (a == "--pipelined")
      o.pipelined = std::atoi(value().c_str());
    else if (a == "--scrape-port")
      o.scrape_port = std::atoi(value().c_str());
    else if (a == "--scrape-path")
      o.scrape_path = value();
    else if (a == "--attack-limit")
      o.attack_limit = std::max(1, std::atoi(value().c_str()));
    else if (a == "--rate")
      o.drain_rate = std::atof(value().c_str());
    else if (a == "--join-interval")
      o.join_interval_ms = std::max(1, std::atoi(value().c_str()));
    else if (a == "--dirs") {
      o.dirs.clear();
      std::stringstream in(value());
      std::string d;
      while (std::getline(in, d, ',')) o.dirs.push_back(d);
    } else {
      std::fprintf(stderr, "tolvane_load: unknown option %s\n", a.c_str());
      Usage(2);
    }
  }
  if (o.scenario == "drain") return RunDrain(o.drain_rate);
  if (o.label.empty()) o.label = o.direct ? "direct" : "relay";
  if (!o.direct && o.port <= 0) {
    std::fprintf(stderr, "tolvane_load: --port is needed (or --direct)\n");
    return 2;
  }
  for (size_t s : o.sizes) {
    if (!ValidFrameSize(s)) {
      std::fprintf(stderr,
                   "tolvane_load: frame size %zu: 40 to 1048576 bytes, body a multiple "
                   "of 8\n",
                   s);
      return 2;
    }
  }
  for (size_t s : o.latency_sizes) {
    if (!ValidFrameSize(s)) {
      std::fprintf(stderr, "tolvane_load: latency frame size %zu is not usable\n", s);
      return 2;
    }
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Grow the descriptor table now, before any thread: grown later, by doubling as clients
  // connect, each growth would hold every thread's socket() for an RCU grace period (15-20 ms),
  // and the stall would be counted against the relay.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > 1) {
    const int top = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536) - 1);
    const int high = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, top);
    if (high >= 0) ::close(high);
  }
  if (getrandom(&g_run_tag, sizeof g_run_tag, 0) != sizeof g_run_tag) {
    g_run_tag = static_cast<uint32_t>(::getpid());
  }
  Pattern::Get();
  const bool all = o.scenario == "all";
  bool known = all;
  if (all || o.scenario == "throughput") {
    known = true;
    for (size_t t : o.tunnels)
      for (size_t s : o.sizes)
        for (const auto& d : o.dirs) RunThroughput(o, t, s, d == "both");
  }
  if (all || o.scenario == "latency") {
    known = true;
    for (size_t s : o.latency_sizes) RunLatency(o, s);
  }
  if (all || o.scenario == "fanout") {
    known = true;
    RunFanout(o);
  }
  if (all || o.scenario == "connections") {
    known = true;
    for (size_t n : o.clients) RunConnections(o, n);
  }
  if (all || o.scenario == "formation") {
    known = true;
    for (size_t n : o.form) RunFormation(o, n, false);
    for (size_t n : o.leave) RunFormation(o, n, true);
  }
  if (all || o.scenario == "slow-log") {
    known = true;
    RunSlowLog(o);
  }
  if (o.scenario == "attack") {
    known = true;
    if (o.attack == "flood" && !o.direct) {
      RunFlood(o);
    } else if (o.attack == "scrape" && !o.direct) {
      RunScrape(o);
    } else {
      RunAttack(o);
    }
  }
  if (all || o.scenario == "slow-reader") {
    known = true;
    RunSlowReader(o, false);
  }
  if (o.scenario == "stuck-reader" || (all && !o.direct)) {
    known = true;
    if (!o.direct) RunSlowReader(o, true);
  }
  if (!known) {
    std::fprintf(stderr, "tolvane_load: unknown scenario %s\n", o.scenario.c_str());
    Usage(2);
  }
  return g_failed ? 1 : 0;
}

}  // namespace
}  // namespace tolvane::load

int main(int argc, char** argv) { return tolvane::load::Main(argc, argv); }
