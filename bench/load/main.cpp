// tolvane_load: the relay's load program.
//
//   tolvane_load SCENARIO [--host 127.0.0.1] --port P [--label NAME] [options]
//   tolvane_load SCENARIO --direct [--label direct] [options]
//
// Scenarios: throughput, latency, fanout, connections, slow-reader, stuck-reader, all. Against a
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
  int fanout_readers = 1;
  std::vector<size_t> clients{2000};
  int inflight = 128;
  int pid = 0;
  double slow_duration = 10.0;
  double stuck_duration = 15.0;
  double slow_rate = 200e3;  // bytes per second
  double fast_rate = 200e6;  // bytes per second; 0: as fast as the socket takes them
  int join_interval_ms = 100;
};

bool g_failed = false;
uint32_t g_run_tag = 0;
uint32_t g_next_id = 0;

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

std::string ListText(uint64_t seq) {
  char buf[320];
  int n = std::snprintf(
      buf, sizeof buf,
      "{\"type\":\"device_list\",\"seq\":\"%012llu\",\"devices\":[{\"bus_id\":\"1-1\","
      "\"dev_id\":65537,\"speed\":3,\"vendor\":\"1d6b\",\"product\":\"0104\",\"name\":\"Bench "
      "keyboard\"},{\"bus_id\":\"1-2\",\"dev_id\":65538,\"speed\":2,\"vendor\":\"046d\","
      "\"product\":\"c52b\",\"name\":\"Bench receiver\"}]}\n",
      static_cast<unsigned long long>(seq));
  return std::string(buf, static_cast<size_t>(n));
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
constexpr uint64_t kWindow = 64;

struct FanoutState {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t completed = 0;  // lists that every member has, under mu
  std::vector<Clock::time_point> done_at = std::vector<Clock::time_point>(kRing);  // under mu
  std::string error;                                                               // under mu
  uint64_t corrupt = 0;                                                            // under mu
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
      const std::string id = "u" + std::to_string(i + 1);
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
  // Members are read by a few threads, so that the load program's parsing does not bound the
  // rate.
  std::vector<std::thread> readers;
  const size_t n_readers = std::min<size_t>(static_cast<size_t>(o.fanout_readers), members.size());
  for (size_t k = 0; k < n_readers; ++k) {
    readers.emplace_back(FanoutReader, &members, members.size() * k / n_readers,
                         members.size() * (k + 1) / n_readers, !o.direct, &st);
  }

  std::vector<uint8_t> frame;  // direct mode: one unmasked frame, written to every member
  auto send = [&](uint64_t seq) {
    const std::string text = ListText(seq);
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

  // Rate: lists back to back, at most kWindow not yet delivered everywhere.
  uint64_t seq = 0;
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point until =
      t0 + duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  bool ok = true;
  while (ok && Clock::now() < until) {
    if (seq - completed() < kWindow) {
      ok = send(seq++);
    } else {
      ok = wait_for(seq - kWindow + 1, nullptr);
    }
  }
  Clock::time_point t_end = t0;
  ok = ok && wait_for(seq, &t_end);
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
  r.Add("lists", seq).Add("deliveries_s", rate).Add("one_deliveries_s", one_rate);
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
  uint64_t rss_kb = 0;
  uint64_t threads = 0;
};

bool ReadStatus(int pid, ProcStatus* s) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s->rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s->threads = std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return true;
}

struct Idle {
  enum State { kConnecting, kHandshake, kRegistering, kIdle, kDead } state = kConnecting;
  UniqueFd fd;
  Buffer buf{2048};
  Assembler as;
  std::string accept;
};

bool SendNow(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string MaskedText(const std::string& text) {
  std::string f(kMaxHeader + text.size(), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(f.data());
  const size_t h = BuildHeader(p, kText, text.size(), true);
  std::memcpy(p + h, text.data(), text.size());
  MaskBytes(p + h, text.size(), 0);
  f.resize(h + text.size());
  return f;
}

void RunConnections(const Options& o, size_t n) {
  Result r(o, "connections");
  r.Add("clients", uint64_t{n});
  if (o.direct) return;  // there is no relay to hold the connections
  ProcStatus before, after;
  const bool have_pid = o.pid > 0 && ReadStatus(o.pid, &before);
  std::vector<Idle> clients(n);
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  const std::string hash_base = NewId("c");
  const std::string ping = MaskedText("{\"type\":\"ping\"}");
  std::string err;
  size_t started = 0, registered = 0, dead = 0, in_flight = 0;
  auto start_one = [&] {
    Idle& c = clients[started];
    c.fd.Reset(DialTcp(o.host, o.port, true, &err));
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = started++;
    ++in_flight;
    if (!c.fd.valid() || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) {
      c.state = Idle::kDead;
      ++dead;
      --in_flight;
    }
  };
  auto kill = [&](Idle& c, const std::string& why) {
    if (c.state == Idle::kDead) return;
    if (c.state != Idle::kIdle) --in_flight;
    if (err.empty()) err = why;
    c.state = Idle::kDead;
    ++dead;
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.fd.Reset();
  };
  const Clock::time_point t0 = Clock::now();
  Clock::time_point t_last = t0, hold_until{};
  const Clock::time_point give_up = t0 + seconds(120);
  std::vector<epoll_event> events(256);
  Message m;
  for (;;) {
    while (started < n && in_flight < static_cast<size_t>(o.inflight)) start_one();
    const Clock::time_point now = Clock::now();
    if (registered + dead == n) {
      if (hold_until == Clock::time_point{}) hold_until = now + std::chrono::milliseconds(500);
      if (now >= hold_until) break;
    }
    if (now > give_up) {
      if (err.empty()) err = "registrations did not finish within 120 s";
      break;
    }
    const int got = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 20);
    for (int e = 0; e < got; ++e) {
      Idle& c = clients[events[e].data.u64];
      if (c.state == Idle::kDead) continue;
      if (c.state == Idle::kConnecting) {
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
          kill(c, std::string("connect: ") + std::strerror(so_error));
          continue;
        }
        if (!(events[e].events & EPOLLOUT)) continue;
        if (!SendNow(c.fd.get(), HandshakeRequest(o.host, o.port, &c.accept))) {
          kill(c, "could not send the handshake");
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[e].data.u64;
        ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
        c.state = Idle::kHandshake;
        continue;
      }
      const ssize_t rd = c.buf.ReadFrom(c.fd.get());
      if (rd == 0 || (rd < 0 && errno != EAGAIN && errno != EINTR)) {
        kill(c, c.state == Idle::kIdle ? "the relay dropped an idle client"
                                       : "connection closed during registration");
        continue;
      }
      if (c.state == Idle::kHandshake) {
        std::string_view seen(reinterpret_cast<const char*>(c.buf.begin()), c.buf.size());
        const size_t end = seen.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        std::string herr;
        if (!CheckHandshakeResponse(seen.substr(0, end + 4), c.accept, &herr)) {
          kill(c, herr);
          continue;
        }
        c.buf.r += end + 4;
        const size_t i = events[e].data.u64;
        const std::string reg = RegisterText(hash_base + std::to_string(i / 2),
                                             i % 2 == 0 ? "share" : "use", "c" + std::to_string(i));
        if (!SendNow(c.fd.get(), MaskedText(reg) + ping)) {
          kill(c, "could not send the registration");
          continue;
        }
        c.state = Idle::kRegistering;
      }
      std::string perr;
      int rc;
      while ((rc = c.as.Next(&c.buf, &m, &perr)) > 0) {
        if (m.opcode == kPing) {
          std::string pong(kMaxHeader + m.data.size(), '\0');
          uint8_t* p = reinterpret_cast<uint8_t*>(pong.data());
          const size_t h = BuildHeader(p, kPong, m.data.size(), true);
          std::memcpy(p + h, m.data.data(), m.data.size());
          MaskBytes(p + h, m.data.size(), 0);
          pong.resize(h + m.data.size());
          SendNow(c.fd.get(), pong);
        } else if (m.opcode == kClose) {
          rc = -1;
          perr = "the relay closed a client";
          break;
        } else if (c.state == Idle::kRegistering && m.opcode == kText &&
                   m.text().find("\"pong\"") != std::string_view::npos) {
          c.state = Idle::kIdle;
          ++registered;
          --in_flight;
          t_last = Clock::now();
        } else if (m.opcode == kText && m.text().find("\"error\"") != std::string_view::npos) {
          rc = -1;
          perr = "registration refused: " + std::string(m.text());
          break;
        }
      }
      if (rc < 0) kill(c, perr);
      // Idle clients keep only what a partial frame needs.
      if (c.buf.size() == 0 && c.buf.data.size() > 4096) c.buf = Buffer(2048);
    }
  }
  const double secs = std::max(Secs(t_last - t0), 1e-9);
  r.Add("registered", uint64_t{registered}).Add("failed", uint64_t{n - registered});
  r.Add("reg_s", static_cast<double>(registered) / secs);
  if (have_pid && ReadStatus(o.pid, &after)) {
    r.Add("rss_before_kb", after.rss_kb > 0 ? before.rss_kb : 0).Add("rss_after_kb", after.rss_kb);
    r.Add("kb_per_conn", (static_cast<double>(after.rss_kb) - static_cast<double>(before.rss_kb)) /
                             static_cast<double>(std::max<size_t>(registered, 1)));
    r.Add("threads_before", before.threads).Add("threads_after", after.threads);
  }
  r.Print(registered == n && err.empty(), err);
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
      "  SCENARIO: throughput | latency | fanout | connections | slow-reader |\n"
      "            stuck-reader | all\n"
      "            (free-port prints a free loopback port and exits)\n"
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
      "  --fanout-readers N fan-out: threads reading the members (1)\n"
      "  --clients N,...    connections: idle registered clients (2000)\n"
      "  --inflight N       connections: registrations in flight (128)\n"
      "  --pid PID          connections: the relay's process, for memory and threads\n"
      "  --slow-duration S  slow-reader: seconds of paced reading (10)\n"
      "  --stuck-duration S stuck-reader: seconds the reader reads nothing (15)\n"
      "  --slow-rate KB/S   slow-reader: the slow link's pace, 10^3 bytes per second (200)\n"
      "  --fast-rate MB/S   slow/stuck-reader: the unrelated tunnel's pace (200; 0: unpaced)\n"
      "  --join-interval MS slow/stuck-reader: a join in the third group this often (100)\n",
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
      o.fanout_readers = std::max(1, std::atoi(value().c_str()));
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
