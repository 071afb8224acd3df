// The HTTP/1.1 server: a TCP listener accepted on every event loop of a LoopGroup, each accepted
// connection a state machine on one loop (reading request heads, exact-path routing, buffered
// replies), and the hand-over (Hijack) of a connection's raw socket to another protocol layer.
// The message types are in message.h, the request syntax in parse.h; the accepting side is in
// server.cpp, one connection in server_conn.cpp (requests) and reply.cpp (replies, hand-over).
//
// It implements the server side of HTTP/1.1 message syntax (RFC 9112) as far as this system
// needs it: request line, header fields (names without regard to case, repeated fields kept,
// obs-fold rejected), CRLF or bare LF line ends, Content-Length and chunked request bodies
// (read and discarded, trailers included), keep-alive and pipelined requests, "Connection:
// close" and HTTP/1.0 (kept alive only when it asks for it). Request bodies are not handed to
// handlers. A reply is buffered until its handler returns and then sent with Content-Length and
// Date; HEAD replies carry no body.
//
// Time limits while this layer serves a connection: the first request head must arrive whole
// within head_timeout of the connection's start; after a reply the connection may stay idle up
// to idle_timeout before the next request's first byte, and that head must then arrive whole
// within head_timeout of its first byte; each read of a request body and each reply write must
// make progress within idle_timeout / write_timeout. A connection past a limit is closed without
// a reply. Hijack cancels every limit. Request bodies are skipped up to 256 KiB; after a request
// with a longer body, or with a body held back for "Expect: 100-continue", the connection is
// closed after the reply. A closing connection is half-closed after its last reply and read
// (and discarded) for up to 500 ms, so that the peer sees the reply rather than a reset.
//
// Nothing blocks a loop: sockets are non-blocking, a connection waits for readiness or for its
// one timer, and a reply the socket does not take at once is kept and sent as the socket drains
// (write interest only while bytes are pending; reading pauses until the reply is out).
//
// Memory: reads go to one buffer per loop thread; a connection keeps bytes of its own only for
// an unfinished request head (growing to at most max_head_bytes + 1), for requests pipelined
// behind a reply still being sent, and for that reply. An idle keep-alive connection holds its
// record (under 200 bytes) and nothing else. A request head is parsed in place, and the Request
// refers to those bytes. A head with more than kMaxHeaderFields fields, or longer than
// max_head_bytes, gets 431.
//
// Ownership and threads: a Server is owned by one thread and borrows a LoopGroup that must
// outlive it; connections still open when their loop's thread ends are closed then. Handle
// registers routes before Serve; Listen and Serve run on the owning thread, never on a loop
// thread; Shutdown may be called from any thread. Serve registers the listening socket on every
// loop (each loop accepts a bounded batch per wake-up) and blocks until Shutdown or until
// accepting fails for good; once it returns, no loop touches the listener or the Server. The
// connections accepted are dealt to the loops in turn; each lives on its loop from then on and
// shares the routing table with the Server (never the Server itself), so the Server may be
// destroyed while connections go on. A RequestHandler runs on its connection's loop thread
// (loop::Loop::Current() is that loop) and must not block; the ResponseWriter and Request it is
// given are valid only until it returns. An exception that leaves a handler closes that
// connection only ("[relay] connection failed: <text>").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/http/message.h"
#include "internal/loop/loop.h"
#include "internal/metrics/metrics.h"

namespace tolvane::http {

using RequestHandler = std::function<void(ResponseWriter& w, const Request& r)>;

struct ServerOptions {
  std::chrono::milliseconds head_timeout{30000};   // whole request head must arrive within this
  std::chrono::milliseconds idle_timeout{120000};  // keep-alive connection idle limit
  std::chrono::milliseconds write_timeout{30000};  // a reply write must progress within this
  size_t max_head_bytes = 1 << 20;                 // larger heads get 431 and are closed
  // When set: raised for every connection accepted, lowered when it closes or is handed over.
  const metrics::Gauge* open_connections = nullptr;
  // When set: told of every reply sent, on the connection's loop thread, with the request's
  // path (empty for a request whose head could not be parsed) and the status.
  std::function<void(std::string_view path, int status)> on_reply = {};
};

class Server {
 public:
  explicit Server(loop::LoopGroup& loops, ServerOptions options = {});
  // Shuts down and waits for a running Serve to return (so never on a loop thread); closes the
  // listener. Connections already accepted go on.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Exact-path route for every method and host; a second route for a path replaces the first.
  void Handle(std::string path, RequestHandler handler);

  // Listens on a "host:port" text: "0.0.0.0:8443", "127.0.0.1:0" (the system picks the port),
  // "[::]:8443" (IPv6, dual-stack), "[::1]:0", "localhost:0" (names are resolved; the first
  // address that binds is taken, IPv4 first), ":8443" (all interfaces). The port is decimal,
  // 0..65535. Failures come back with a text saying what failed.
  Error Listen(std::string_view addr);
  // The bound port once Listen succeeded, else 0.
  int Port() const;
  // Accepts on every loop, after Listen; blocks the calling thread (not a loop thread). Returns
  // only when accepting fails for good or after Shutdown.
  Error Serve();
  // Stops accepting; Serve returns an error. Any thread, any time.
  void Shutdown();

  struct State;
  class Acceptor;

 private:
  friend class Acceptor;
  // Called by an acceptor whose accept failed for good: Serve returns `err`.
  void Fail(Error err);

  loop::LoopGroup& loops_;
  std::shared_ptr<State> state_;
  UniqueFd listener_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_down_ = false;  // guarded by mu_
  bool serving_ = false;    // guarded by mu_
  bool failed_ = false;     // guarded by mu_
  Error failure_;           // guarded by mu_
  // One per loop while Serve runs; touched by the loops only between the two RunOnEach calls
  // of Serve.
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
};

}  // namespace tolvane::http
