// Echo throughput of the WebSocket layer alone over loopback, next to a plain TCP echo.
//
// A client sends 64 KiB binary messages (masked, as a client must) to an HTTP server whose
// "/ws" handler upgrades and writes every message back with WriteMessage; the TCP echo does the
// same with bare read()/write() of 64 KiB. The client keeps `window` messages in flight and
// reads back exactly the bytes it expects, so its own cost is a send and a receive per message.
// Bytes/s counts the payload once per echoed message.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/server.h"
#include "internal/websocket/websocket.h"
#include "tests/support/ws_client.h"

namespace {

using tolvane::UniqueFd;
constexpr size_t kMessage = 65536;

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      ::poll(&pfd, 1, 10000);
    } else {
      return false;
    }
  }
  return true;
}

bool RecvExact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd pfd = {fd, POLLIN, 0};
      ::poll(&pfd, 1, 10000);
    } else {
      return false;
    }
  }
  return true;
}

// Writes every message back.
class Echo final : public tolvane::websocket::ConnHandler {
 public:
  void OnMessage(tolvane::websocket::Conn& c, tolvane::websocket::MessageType type,
                 std::string_view data, tolvane::websocket::Handover*) override {
    if (!c.WriteMessage(type, data).ok()) c.Close();
  }
  void OnPong(tolvane::websocket::Conn&, std::string_view) override {}
  void OnReadError(tolvane::websocket::Conn& c, const tolvane::websocket::ReadResult&) override {
    c.Close();
  }
};

// The WebSocket echo server, started once.
tolvane::http::Server& WsServer() {
  static tolvane::http::Server* server = [] {
    std::unique_ptr<tolvane::loop::LoopGroup> loops;
    if (!tolvane::loop::LoopGroup::Start(4, &loops).ok()) std::abort();
    auto* s = new tolvane::http::Server(*loops.release());
    s->Handle("/ws", [](tolvane::http::ResponseWriter& w, const tolvane::http::Request& r) {
      tolvane::websocket::UpgradeResult u = tolvane::websocket::Upgrade(w, r);
      if (!u.err.ok()) return;
      u.conn->SetReadLimit(1 << 20);
      if (!u.conn->Start(tolvane::loop::Loop::Current(), std::make_shared<Echo>()).ok()) {
        u.conn->Close();
      }
    });
    if (!s->Listen("127.0.0.1:0").ok()) std::abort();
    std::thread([s] { (void)s->Serve(); }).detach();
    return s;
  }();
  return *server;
}

// A plain TCP echo server on its own thread; one connection at a time.
int TcpEchoPort() {
  static int port = [] {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(lfd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([lfd] {
      for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
          std::vector<char> buf(kMessage);
          for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(n))) break;
          }
          ::close(fd);
        }).detach();
      }
    }).detach();
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

// Keeps `window` messages of `out` bytes in flight, each answered by `in` bytes.
void Pump(benchmark::State& state, int fd, const std::string& out, size_t in) {
  const int window = static_cast<int>(state.range(0));
  std::vector<char> sink(in);
  for (int i = 0; i < window; ++i) {
    if (!SendAll(fd, out.data(), out.size())) return state.SkipWithError("send failed");
  }
  for (auto _ : state) {
    if (!RecvExact(fd, sink.data(), in)) return state.SkipWithError("receive failed");
    if (!SendAll(fd, out.data(), out.size())) return state.SkipWithError("send failed");
  }
  for (int i = 0; i < window; ++i) {
    if (!RecvExact(fd, sink.data(), in)) return state.SkipWithError("receive failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}

void BM_WebSocketEcho64K(benchmark::State& state) {
  auto client = tolvane::testing::RawClient::Connect("127.0.0.1", WsServer().Port());
  if (client == nullptr || !client->Handshake()) return state.SkipWithError("handshake failed");
  const std::string frame =
      client->EncodeFrame(tolvane::testing::kOpBinary, std::string(kMessage, 'x'));
  // The reply: a 10-byte head (64-bit length form) and the payload, unmasked.
  Pump(state, client->fd(), frame, 10 + kMessage);
}

void BM_TcpEcho64K(benchmark::State& state) {
  auto client = tolvane::testing::RawClient::Connect("127.0.0.1", TcpEchoPort());
  if (client == nullptr) return state.SkipWithError("connect failed");
  Pump(state, client->fd(), std::string(kMessage, 'x'), kMessage);
}

BENCHMARK(BM_WebSocketEcho64K)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TcpEcho64K)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
