// tolvane_attack: hostile clients for the attack checks (tests/attack/*_attack.sh).
//
//   tolvane_attack ATTACK --port P [--metrics-port M] [--pid PID] [options]
//   tolvane_attack free-port
//
// Attacks:
//   heads       connections that each send only the head of a frame announcing a 1 MiB message
//               and nothing more, while a paced bulk tunnel of another group runs; a second
//               tunnel is set up during the attack. Enough heads to pass the relay's memory
//               budget ten times over (--conns at least) were it to count what they announce.
//   names       clients that register with names of --name-bytes and stay, beside a bulk tunnel
//               and a few clients with short names.
//   nonreaders  --members use clients of one group that never read (as a proxy's upstream
//               connections whose downstream has stalled) and a sharer that sends four device
//               lists of about 1 MiB; each member closes its socket once the relay resets it. The
//               kernel's TCP memory on the relay's port is measured until 5 s after the relay has
//               dropped them.
//
// Prints one "figure NAME VALUE" line per measurement and "check NAME ok|FAILED ..." per check
// on standard output; exits 1 when a check failed, 2 on a bad command line or when the relay
// could not be reached. With --metrics-port the relay's own figures are read as well (a peer
// without a metrics listener is measured from the client side only); the checks that need them
// are then made.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/relay_process.h"
#include "tests/support/ws_client.h"

namespace {

using tolvane::testing::RawClient;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Options {
  std::string attack;
  std::string host = "127.0.0.1";
  int port = 0;
  int metrics_port = 0;
  int pid = 0;
  size_t conns = 300;
  size_t clients = 250;
  size_t name_bytes = 1000000;
  size_t members = 100;
  double seconds = 3;
  double rate_mib = 100;  // the bulk tunnel's pace, MiB/s
};

bool g_failed = false;

void Figure(const char* name, double v) { std::printf("figure %s %.6g\n", name, v); }
void Check(const char* name, bool ok, const std::string& detail = {}) {
  std::printf("check %s %s%s%s\n", name, ok ? "ok" : "FAILED", detail.empty() ? "" : " ",
              detail.c_str());
  if (!ok) g_failed = true;
}
double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Unique(const char* kind) {
  static int n = 0;
  return std::string(kind) + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

std::string RegisterText(const std::string& hash, const std::string& mode, const std::string& id,
                         const std::string& name = "n") {
  return "{\"type\":\"register\",\"hash\":\"" + hash + "\",\"mode\":\"" + mode +
         "\",\"client_id\":\"" + id + "\",\"name\":\"" + name + "\"}";
}

// A registered client: connected, upgraded, its registration sent.
std::unique_ptr<RawClient> Join(const Options& o, const std::string& hash, const std::string& mode,
                                const std::string& id, const std::string& name = "n") {
  auto c = RawClient::Connect(o.host, o.port);
  if (c == nullptr || !c->Handshake() || !c->SendText(RegisterText(hash, mode, id, name))) {
    return nullptr;
  }
  return c;
}

// Waits for a text message holding `needle`.
bool WaitText(RawClient& c, const std::string& needle, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto m = c.ReadMessage(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!m) return false;
    if (m->opcode == tolvane::testing::kOpClose) return false;
    if (m->opcode == tolvane::testing::kOpText && m->data.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The relay's metrics as "name{labels}" -> value; empty when there is no metrics listener.
std::vector<std::pair<std::string, double>> Scrape(const Options& o) {
  std::vector<std::pair<std::string, double>> out;
  if (o.metrics_port == 0) return out;
  auto c = RawClient::Connect(o.host, o.metrics_port);
  if (c == nullptr ||
      !c->SendRaw("GET /metrics HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n")) {
    return out;
  }
  auto r = c->ReadHttpResponse();
  if (!r || r->status != 200) return out;
  std::istringstream in(r->body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    out.emplace_back(line.substr(0, sp), std::atof(line.c_str() + sp + 1));
  }
  return out;
}

double Metric(const std::vector<std::pair<std::string, double>>& m, const std::string& name) {
  for (const auto& [k, v] : m) {
    if (k == name) return v;
  }
  return 0;
}

double RssMiB(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1024;
    }
  }
  return 0;
}

// ---- a paced bulk tunnel: a sender thread and a receiver thread

class Bulk {
 public:
  static std::unique_ptr<Bulk> Open(const Options& o, std::string* err) {
    auto b = std::unique_ptr<Bulk>(new Bulk());
    const std::string hash = Unique("bulk"), share_id = Unique("s"), use_id = Unique("u");
    b->share_ = Join(o, hash, "share", share_id);
    if (b->share_ == nullptr || !b->share_->SendText("{\"type\":\"ping\"}") ||
        !WaitText(*b->share_, "\"pong\"", seconds(10))) {
      *err = "the sharing end could not register";
      return nullptr;
    }
    b->use_ = Join(o, hash, "use", use_id);
    if (b->use_ == nullptr || !WaitText(*b->share_, "\"client_joined\"", seconds(10))) {
      *err = "the using end could not register";
      return nullptr;
    }
    b->tunnel_ = Unique("t");
    b->tunnel_.resize(16, 'x');
    const std::string grant = "{\"type\":\"device_granted\",\"target_client\":\"" + use_id +
                              "\",\"bus_id\":\"1-1\",\"tunnel_id\":\"" + b->tunnel_ + "\"}";
    if (!b->share_->SendText(grant) || !WaitText(*b->use_, "\"device_granted\"", seconds(10))) {
      *err = "the grant did not arrive";
      return nullptr;
    }
    b->rate_ = o.rate_mib * 1048576;
    b->sender_ = std::thread([p = b.get()] { p->Send(); });
    b->receiver_ = std::thread([p = b.get()] { p->Receive(); });
    return b;
  }
  ~Bulk() {
    stop_ = true;
    if (share_) share_->ShutdownWrite();
    if (use_) use_->ShutdownWrite();
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
  }
  // MiB/s received over the next `s` seconds.
  double Measure(double s) {
    const uint64_t b0 = received_.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    return static_cast<double>(received_.load() - b0) / 1048576 / Secs(Clock::now() - t0);
  }
  bool alive() const { return !dead_.load(); }
  uint64_t received() const { return received_.load(); }

 private:
  Bulk() = default;
  void Send() {
    std::string frame = tunnel_ + std::string(65536 - 16, 'b');
    const std::string wire = share_->EncodeFrame(tolvane::testing::kOpBinary, frame);
    const auto t0 = Clock::now();
    uint64_t sent = 0;
    while (!stop_) {
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(sent) / rate_));
      std::this_thread::sleep_until(due);
      if (stop_) break;
      if (!share_->SendRaw(wire, seconds(10))) {
        if (!stop_) dead_ = true;
        return;
      }
      sent += frame.size();
    }
  }
  void Receive() {
    while (!stop_) {
      auto m = use_->ReadMessage(seconds(10));
      if (!m || m->opcode == tolvane::testing::kOpClose) {
        if (!stop_) dead_ = true;
        return;
      }
      if (m->opcode == tolvane::testing::kOpBinary) received_ += m->data.size();
    }
  }

  std::unique_ptr<RawClient> share_, use_;
  std::string tunnel_;
  double rate_ = 0;
  std::atomic<bool> stop_{false}, dead_{false};
  std::atomic<uint64_t> received_{0};
  std::thread sender_, receiver_;
};

void RaiseFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The head of a masked binary frame announcing `len` bytes, with nothing after it.
std::string HeadOnly(uint64_t len) {
  std::string h;
  h.push_back(static_cast<char>(0x82));
  h.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(len >> (8 * i)));
  h.append("\x11\x22\x33\x44", 4);
  return h;
}

double OverBudgetDrops(const Options& o) {
  return Metric(Scrape(o), "tolvane_connections_ended_total{reason=\"over_budget\"}");
}

// ---- heads

int Heads(const Options& o) {
  std::string err;
  auto bulk = Bulk::Open(o, &err);
  if (bulk == nullptr) {
    std::fprintf(stderr, "heads: %s\n", err.c_str());
    return 2;
  }
  const auto before = Scrape(o);
  const double limit = Metric(before, "tolvane_memory_budget_limit_bytes");
  const double drops0 = Metric(before, "tolvane_connections_ended_total{reason=\"over_budget\"}");
  // As many heads as would pass the budget ten times over if announced bytes counted.
  size_t n = o.conns;
  if (limit > 0) n = std::max(n, static_cast<size_t>(limit / 1048576 * 1.2) + 20);
  n = std::min<size_t>(n, 15000);
  const double base = bulk->Measure(o.seconds);
  Figure("bulk_mib_s_before", base);
  const double rss0 = RssMiB(o.pid);
  std::vector<std::unique_ptr<RawClient>> heads;
  const std::string head = HeadOnly(1048576);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto c = Join(o, Unique("hg"), "use", Unique("h"));
    if (c == nullptr || !c->SendRaw(head)) break;
    heads.push_back(std::move(c));
  }
  Figure("head_connections", static_cast<double>(heads.size()));
  Figure("heads_setup_s", Secs(Clock::now() - t0));
  Figure("announced_mib", static_cast<double>(heads.size()));
  // A new tunnel is set up while the heads are held.
  auto second = Bulk::Open(o, &err);
  Check("new_tunnel_during_attack", second != nullptr, err);
  const double during = bulk->Measure(o.seconds);
  Figure("bulk_mib_s_during", during);
  Figure("bulk_ratio", base > 0 ? during / base : 0);
  if (second)
    Figure("second_tunnel_mib_s", static_cast<double>(second->received()) / 1048576 / o.seconds);
  Figure("rss_growth_mib", RssMiB(o.pid) - rss0);
  const auto after = Scrape(o);
  if (!after.empty()) {
    Figure("budget_limit_mib", limit / 1048576);
    Figure("budget_held_mib", Metric(after, "tolvane_memory_budget_held_bytes") / 1048576);
    const double drops =
        Metric(after, "tolvane_connections_ended_total{reason=\"over_budget\"}") - drops0;
    Figure("over_budget_drops", drops);
    Check("nobody_dropped_for_the_budget", drops == 0, std::to_string(drops) + " dropped");
  }
  Check("bulk_tunnel_alive", bulk->alive());
  Check("second_tunnel_alive", second != nullptr && second->alive());
  Check("heads_connected", heads.size() >= std::min(n, o.conns),
        std::to_string(heads.size()) + " of " + std::to_string(n));
  // The tunnel is paced: it keeps its rate unless the relay drops or stalls it.
  Check("bulk_keeps_90_percent", during >= 0.9 * base,
        std::to_string(during) + " of " + std::to_string(base) + " MiB/s");
  return g_failed ? 1 : 0;
}

// ---- names

int Names(const Options& o) {
  std::string err;
  auto bulk = Bulk::Open(o, &err);
  if (bulk == nullptr) {
    std::fprintf(stderr, "names: %s\n", err.c_str());
    return 2;
  }
  std::vector<std::unique_ptr<RawClient>> small;
  for (int i = 0; i < 20; ++i) {
    auto c = Join(o, Unique("sg"), "use", Unique("small"));
    if (c == nullptr) break;
    small.push_back(std::move(c));
  }
  const double limit = Metric(Scrape(o), "tolvane_memory_budget_limit_bytes");
  const double drops0 = OverBudgetDrops(o);
  const double rss0 = RssMiB(o.pid);
  const double base = bulk->Measure(1);
  const std::string name(o.name_bytes, 'N');
  std::vector<std::unique_ptr<RawClient>> big;
  const auto t0 = Clock::now();
  size_t refused = 0;
  for (size_t i = 0; i < o.clients; ++i) {
    auto c = Join(o, Unique("bg"), "use", Unique("big"), name);
    if (c == nullptr) {
      ++refused;  // dropped while registering: the budget at work
      continue;
    }
    big.push_back(std::move(c));
  }
  Figure("big_clients_sent", static_cast<double>(o.clients));
  Figure("registered_mib", static_cast<double>(o.clients * o.name_bytes) / 1048576);
  Figure("setup_s", Secs(Clock::now() - t0));
  std::this_thread::sleep_for(seconds(3));  // message buffers given back, drops done
  size_t dropped = refused;
  for (auto& c : big) {
    if (c->WaitForEof(milliseconds(1)) || c->peer_closed()) ++dropped;
  }
  Figure("big_clients_dropped", static_cast<double>(dropped));
  const double rss = RssMiB(o.pid) - rss0;
  Figure("rss_growth_mib", rss);
  const double during = bulk->Measure(1);
  Figure("bulk_mib_s_before", base);
  Figure("bulk_mib_s_during", during);
  size_t small_ok = 0;
  for (auto& c : small) {
    if (c->SendText("{\"type\":\"ping\"}") && WaitText(*c, "\"pong\"", seconds(5))) ++small_ok;
  }
  Figure("small_clients_alive", static_cast<double>(small_ok));
  Check("small_clients_untouched", small_ok == small.size());
  Check("bulk_tunnel_alive", bulk->alive());
  if (limit > 0) {
    const auto m = Scrape(o);
    Figure("budget_limit_mib", limit / 1048576);
    Figure("budget_held_mib", Metric(m, "tolvane_memory_budget_held_bytes") / 1048576);
    Figure("over_budget_drops", OverBudgetDrops(o) - drops0);
    // The names are the biggest holders: once over the budget they go, and the rest stays.
    Check("biggest_holders_fail_first", dropped > 0 && small_ok == small.size());
    if (o.pid > 0) {
      Check("memory_within_budget", rss <= limit / 1048576 + 64,
            std::to_string(rss) + " MiB grown, budget " + std::to_string(limit / 1048576));
    }
  }
  return g_failed ? 1 : 0;
}

// ---- nonreaders

// Kernel memory of the TCP sockets on `port` (either end), in MiB: what `ss` reports as
// received, queued for sending and reserved.
double PortTcpMiB(int port) {
  const std::string cmd = "ss -tmnH state all '( sport = :" + std::to_string(port) +
                          " or dport = :" + std::to_string(port) + " )' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double total = 0;
  char buf[4096];
  std::string all;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  ::pclose(p);
  for (size_t at = all.find("skmem:("); at != std::string::npos; at = all.find("skmem:(", at + 1)) {
    size_t end = all.find(')', at);
    std::string fields = all.substr(at + 7, end - at - 7);
    std::istringstream in(fields);
    std::string f;
    while (std::getline(in, f, ',')) {
      if (f.size() > 1 && (f[0] == 'r' || f[0] == 'w' || f[0] == 'f') &&
          std::isdigit(static_cast<unsigned char>(f[1]))) {
        total += std::atof(f.c_str() + 1);
      }
    }
  }
  return total / 1048576;
}

// Host-wide TCP memory (/proc/net/sockstat "TCP: ... mem N", in pages), in MiB.
double HostTcpMiB() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    size_t at = line.find(" mem ");
    if (at == std::string::npos) return -1;
    return std::atof(line.c_str() + at + 5) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           1048576;
  }
  return -1;
}

int NonReaders(const Options& o) {
  const std::string hash = Unique("nr");
  auto sharer = Join(o, hash, "share", Unique("sharer"));
  if (sharer == nullptr || !sharer->SendText("{\"type\":\"ping\"}") ||
      !WaitText(*sharer, "\"pong\"", seconds(10))) {
    std::fprintf(stderr, "nonreaders: the sharer could not register\n");
    return 2;
  }
  const double port0 = PortTcpMiB(o.port), host0 = HostTcpMiB();
  const auto m0 = Scrape(o);
  auto ended = [&o](const std::vector<std::pair<std::string, double>>& m) {
    return Metric(m, "tolvane_connections_ended_total{reason=\"write_timeout\"}") +
           Metric(m, "tolvane_connections_ended_total{reason=\"slow_consumer\"}") +
           Metric(m, "tolvane_connections_ended_total{reason=\"over_budget\"}");
  };
  const double ended0 = ended(m0);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<RawClient>> members;
  for (size_t i = 0; i < o.members; ++i) {
    auto c = Join(o, hash, "use", Unique("m"));
    if (c == nullptr) break;
    // Like a proxy's upstream connection: never read (its client has stalled), closed once the
    // relay's end fails.
    struct epoll_event ev = {};
    ev.events = EPOLLRDHUP | EPOLLERR | EPOLLHUP;
    ev.data.u64 = members.size();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd(), &ev);
    members.push_back(std::move(c));
  }
  Figure("members", static_cast<double>(members.size()));
  std::this_thread::sleep_for(milliseconds(500));  // the join notices are out
  const std::string list =
      "{\"type\":\"device_list\",\"devices\":[],\"pad\":\"" + std::string(1000000, 'd') + "\"}";
  const auto t_send = Clock::now();
  for (int i = 0; i < 4; ++i) {
    if (!sharer->SendText(list)) {
      std::fprintf(stderr, "nonreaders: the sharer could not send\n");
      break;
    }
  }
  std::this_thread::sleep_for(seconds(2));
  const double port_peak = PortTcpMiB(o.port), host_peak = HostTcpMiB();
  Figure("port_tcp_mib_before", port0);
  Figure("port_tcp_mib_peak", port_peak);
  Figure("host_tcp_mib_before", host0);
  Figure("host_tcp_mib_peak", host_peak);
  // The members are dropped (no progress for 10 s): wait for the relay to say so, or for every
  // member to have been reset.
  size_t closed = 0;
  std::optional<Clock::time_point> t_drop;
  const auto give_up = t_send + seconds(25);
  while (Clock::now() < give_up && !t_drop) {
    struct epoll_event evs[64];
    int k = ::epoll_wait(ep, evs, 64, 100);
    for (int i = 0; i < k; ++i) {
      auto& c = members[evs[i].data.u64];
      if (c->fd() < 0) continue;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd(), nullptr);
      c->Close();
      ++closed;
    }
    if (closed == members.size()) t_drop = Clock::now();
    if (!t_drop && o.metrics_port != 0 &&
        ended(Scrape(o)) - ended0 >= static_cast<double>(members.size())) {
      t_drop = Clock::now();
    }
  }
  ::close(ep);
  if (!t_drop) {
    Figure("members_reset", static_cast<double>(closed));
    Check("members_dropped", false, "within 25 s of the broadcast");
    return 1;
  }
  Figure("drop_after_s", Secs(*t_drop - t_send));
  // Those reset after the relay's count came in are closed too.
  std::this_thread::sleep_for(seconds(5) - (Clock::now() - *t_drop));
  size_t reset = 0;
  for (auto& c : members) {
    if (c->fd() < 0) {
      ++reset;
      continue;
    }
    struct pollfd pfd = {c->fd(), POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP | POLLRDHUP))) {
      c->Close();
      ++reset;
    }
  }
  const double port5 = PortTcpMiB(o.port), host5 = HostTcpMiB();
  Figure("members_reset", static_cast<double>(reset));
  Figure("port_tcp_mib_5s_after_drop", port5);
  Figure("host_tcp_mib_5s_after_drop", host5);
  Check("members_reset", reset == members.size(),
        std::to_string(reset) + " of " + std::to_string(members.size()));
  // What the broadcast put into the kernel has gone with the sockets (the sharer's own socket
  // and the idle ones stay).
  Check("tcp_memory_back_within_5s", port5 <= port0 + std::max(8.0, (port_peak - port0) / 10),
        std::to_string(port5) + " MiB, before " + std::to_string(port0));
  return g_failed ? 1 : 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tolvane_attack heads|names|nonreaders --port P [--metrics-port M] "
               "[--pid PID] [--conns N] [--clients N] [--name-bytes B] [--members N] "
               "[--seconds S] [--rate MIB_S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) return Usage();
  o.attack = argv[1];
  if (o.attack == "free-port") {
    int p = tolvane::testing::FreeLoopbackPort();
    std::printf("%d\n", p);
    return p > 0 ? 0 : 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--port") {
      o.port = std::atoi(v.c_str());
    } else if (a == "--metrics-port") {
      o.metrics_port = std::atoi(v.c_str());
    } else if (a == "--pid") {
      o.pid = std::atoi(v.c_str());
    } else if (a == "--conns") {
      o.conns = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--clients") {
      o.clients = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--name-bytes") {
      o.name_bytes = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--members") {
      o.members = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--seconds") {
      o.seconds = std::atof(v.c_str());
    } else if (a == "--rate") {
      o.rate_mib = std::atof(v.c_str());
    } else if (a == "--host") {
      o.host = v;
    } else {
      return Usage();
    }
  }
  if (o.port <= 0) return Usage();
  RaiseFileLimit();
  tolvane::testing::SetKeySeed(1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.attack == "heads") return Heads(o);
  if (o.attack == "names") return Names(o);
  if (o.attack == "nonreaders") return NonReaders(o);
  return Usage();
}
