// The HTTP/1.1 server: a TCP listener, one thread per accepted connection and its connection
// loop (reading request heads, exact-path routing, buffered replies), and the hand-over (Hijack)
// of a connection's raw socket to another protocol layer. The message types are in message.h,
// the request syntax in parse.h.
//
// It implements the server side of HTTP/1.1 message syntax (RFC 9112) as far as this system
// needs it: request line, header fields (names without regard to case, repeated fields kept,
// obs-fold rejected), CRLF or bare LF line ends, Content-Length and chunked request bodies
// (read and discarded, trailers included), keep-alive and pipelined requests, "Connection:
// close" and HTTP/1.0 (kept alive only when it asks for it). Request bodies are not handed to
// handlers. A reply is buffered until its handler returns and then sent with Content-Length and
// Date; HEAD replies carry no body.
//
// Time limits while this layer reads a connection: the first request head must arrive whole
// within head_timeout of the connection's start; after a reply the connection may stay idle up
// to idle_timeout before the next request's first byte, and that head must then arrive whole
// within head_timeout of its first byte; each read of a request body and each reply write must
// make progress within idle_timeout / write_timeout. A connection past a limit is closed without
// a reply. Hijack clears every limit. Request bodies are skipped up to 256 KiB; after a request
// with a longer body, or with a body held back for "Expect: 100-continue", the connection is
// closed after the reply.
//
// Memory: a request head is parsed in place in the connection's read buffer, which grows (by
// doubling from 16 KiB) to at most max_head_bytes + 1 while a head arrives; the Request refers
// to it. A head with more than kMaxHeaderFields fields, or longer than max_head_bytes, gets 431.
// The buffer is given back when the connection ends or is hijacked.
//
// Ownership and threads: a Server is owned by one thread. Handle registers routes before
// Serve; Serve runs the accept loop on the calling thread; Shutdown may be called from any
// thread. Each connection runs on a detached thread of its own that shares the routing table
// with the Server (never the Server itself), so the Server may be destroyed while connections
// still run. A Handler runs on its connection's thread; the ResponseWriter and Request it is given
// are valid only until it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/http/message.h"
#include "internal/sync/thread.h"

namespace tolvane::http {

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

struct ServerOptions {
  std::chrono::milliseconds head_timeout{30000};   // whole request head must arrive within this
  std::chrono::milliseconds idle_timeout{120000};  // keep-alive connection idle limit
  std::chrono::milliseconds write_timeout{30000};  // a reply write must progress within this
  size_t max_head_bytes = 1 << 20;                 // larger heads get 431 and are closed
  size_t stack_size = sync::kDefaultStackSize;     // per-connection thread stack
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Closes the listener; running connections are not waited for.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Exact-path route for every method and host; a second route for a path replaces the first.
  void Handle(std::string path, Handler handler);

  // Listens on a "host:port" text: "0.0.0.0:8443", "127.0.0.1:0" (the system picks the port),
  // "[::]:8443" (IPv6, dual-stack), "[::1]:0", "localhost:0" (names are resolved; the first
  // address that binds is taken, IPv4 first), ":8443" (all interfaces). The port is decimal,
  // 0..65535. Failures come back with a text saying what failed.
  Error Listen(std::string_view addr);
  // The bound port once Listen succeeded, else 0.
  int Port() const;
  // The accept loop, on the calling thread, after Listen. Returns only when accepting fails
  // for good or after Shutdown.
  Error Serve();
  // Stops accepting; Serve returns an error. Any thread, any time.
  void Shutdown();

  struct State;

 private:
  Error AcceptLoop();

  std::shared_ptr<State> state_;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that Shutdown signals
  int port_ = 0;
};

}  // namespace tolvane::http
