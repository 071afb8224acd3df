// log_storm: connections that register as fast as a relay takes them, for the log attack check
// (tests/attack/log_attack.sh), which measures how much log the relay writes meanwhile.
//
//   log_storm --port P [--host 127.0.0.1] [--seconds 5] [--threads 4] [--inflight 64]
//             [--ids same|fresh] [--values long|plain] [--hold-ms 50] [--rate 0]
//
// Every connection does the WebSocket handshake, sends one registration and then waits: for the
// relay to end it (a newer registration took its ID over), or until --hold-ms has passed since
// it registered, when it closes itself (0: at once, a client that comes and goes). Then a new
// connection takes its place. --ids same registers every connection under one group key,
// client ID and name (a takeover storm); --ids fresh gives each connection an ID of its own.
// --values long makes the ID and name 255 bytes of U+2028 (the ID of a fresh connection begins
// with its number), --values plain short ordinary ones. --rate caps the registrations per second
// over all threads (0: as fast as the relay takes them).
//
// Prints one line: registrations=N per_second=R ended_by_relay=N handshake_failures=N.
//
// Each thread drives --inflight connections on an epoll of its own; connections come from
// loopback source addresses 127.0.0.2 to 127.0.0.17 in turn, so that ports in TIME_WAIT do not
// run out. Nothing of the relay is linked in.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  double seconds = 5;
  int threads = 4;
  int inflight = 64;
  bool same_id = true;
  bool long_values = true;
  int hold_ms = 50;
  double rate = 0;
};

std::atomic<uint64_t> g_registrations{0}, g_ended_by_relay{0}, g_failures{0}, g_next_id{0};

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// A masked text frame (mask key 0, so the payload goes as it is).
std::string TextFrame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(4, '\0');
  return f + payload;
}

std::string Registration(const Options& o, uint64_t n) {
  const std::string sep = "\xe2\x80\xa8";  // U+2028, raw in the JSON string
  std::string id, name;
  if (o.long_values) {
    name = Repeat(sep, 85);  // 255 bytes
    id = o.same_id ? name : std::to_string(n) + "-" + Repeat(sep, 80);
  } else {
    name = "Laptop of user " + std::to_string(n);
    id = o.same_id ? "laptop-0000" : "laptop-" + std::to_string(n);
  }
  const std::string hash = o.same_id ? "storm-group-key-0123456789abcdef"
                                     : "storm-group-key-" + std::to_string(n % 1000) + "-abcdef";
  return TextFrame(R"({"type":"register","hash":")" + hash + R"(","client_id":")" + id +
                   R"(","mode":"use","name":")" + name + R"("})");
}

enum class State { kConnecting, kAwaitReply, kRegistered };

struct Conn {
  int fd = -1;
  State state = State::kConnecting;
  std::string in;
  Clock::time_point registered_at;
};

void Worker(const Options& o, int index, Clock::time_point until) {
  const int ep = ::epoll_create1(0);
  std::vector<Conn> conns(static_cast<size_t>(o.inflight));
  const std::string request = "GET /ws HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  const std::string same = Registration(o, 0);
  const Clock::time_point start = Clock::now();
  const double rate_per_thread = o.rate / o.threads;
  uint64_t started = 0, source = static_cast<uint64_t>(index);

  auto finish = [&](Conn& c) {
    if (c.fd >= 0) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
    }
    c = Conn{};
  };
  auto open = [&](size_t slot) {
    Conn& c = conns[slot];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) return;
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(source++ % 16));
    ::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &dst.sin_addr);
    int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (r < 0 && errno != EINPROGRESS) {
      g_failures++;
      finish(c);
      return;
    }
    c.state = State::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = slot;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    started++;
  };
  auto may_start = [&] {
    if (Clock::now() >= until) return false;
    if (o.rate <= 0) return true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(started) < rate_per_thread * elapsed + 1;
  };

  std::vector<epoll_event> events(conns.size());
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool any = false;
    for (size_t i = 0; i < conns.size(); i++) {
      Conn& c = conns[i];
      if (c.fd >= 0 && c.state == State::kRegistered &&
          now - c.registered_at >= std::chrono::milliseconds(o.hold_ms)) {
        finish(c);
      }
      if (c.fd < 0 && may_start()) open(i);
      any = any || c.fd >= 0;
    }
    if (!any && now >= until) break;
    if (now >= until + std::chrono::seconds(2)) {  // what has not ended by now never will
      for (Conn& c : conns) finish(c);
      break;
    }
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 2);
    for (int k = 0; k < n; k++) {
      Conn& c = conns[events[k].data.u64];
      if (c.fd < 0) continue;
      const uint32_t e = events[k].events;
      if (c.state == State::kConnecting && (e & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
          g_failures++;
          finish(c);
          continue;
        }
        c.state = State::kAwaitReply;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = events[k].data.u64;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        continue;
      }
      if (!(e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      char buf[4096];
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        // The relay ended the connection: a takeover (or the relay's own reasons).
        if (c.state == State::kRegistered) {
          g_ended_by_relay++;
        } else {
          g_failures++;
        }
        finish(c);
        continue;
      }
      if (c.state == State::kRegistered) continue;  // a close frame, say: the end follows
      c.in.append(buf, static_cast<size_t>(got));
      const size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
        g_failures++;
        finish(c);
        continue;
      }
      const std::string fresh = o.same_id ? std::string() : Registration(o, g_next_id++);
      const std::string& reg = o.same_id ? same : fresh;
      if (::send(c.fd, reg.data(), reg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reg.size())) {
        g_failures++;
        finish(c);
        continue;
      }
      g_registrations++;
      c.state = State::kRegistered;
      c.registered_at = Clock::now();
      c.in.clear();
      if (o.hold_ms == 0) finish(c);
    }
  }
  ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--host") {
      o.host = v;
    } else if (k == "--port") {
      o.port = std::atoi(v);
    } else if (k == "--seconds") {
      o.seconds = std::atof(v);
    } else if (k == "--threads") {
      o.threads = std::max(1, std::atoi(v));
    } else if (k == "--inflight") {
      o.inflight = std::max(1, std::atoi(v));
    } else if (k == "--ids") {
      o.same_id = std::string_view(v) != "fresh";
    } else if (k == "--values") {
      o.long_values = std::string_view(v) != "plain";
    } else if (k == "--hold-ms") {
      o.hold_ms = std::max(0, std::atoi(v));
    } else if (k == "--rate") {
      o.rate = std::atof(v);
    } else {
      std::fprintf(stderr, "log_storm: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (o.port <= 0) {
    std::fprintf(stderr, "usage: log_storm --port P [options]\n");
    return 2;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; t++) threads.emplace_back(Worker, std::cref(o), t, until);
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("registrations=%llu per_second=%.0f ended_by_relay=%llu handshake_failures=%llu\n",
              static_cast<unsigned long long>(g_registrations.load()),
              static_cast<double>(g_registrations.load()) / secs,
              static_cast<unsigned long long>(g_ended_by_relay.load()),
              static_cast<unsigned long long>(g_failures.load()));
  return 0;
}
