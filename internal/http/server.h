// The HTTP/1.1 server: a TCP listener, one thread per accepted connection, request parsing,
// exact-path routing, buffered replies, and the hand-over (Hijack) of a connection's raw socket
// to another protocol layer.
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
#include "internal/sync/thread.h"

namespace tolvane::http {

// An ordered list of header fields; names compared without regard to ASCII case; repeated
// fields kept in order. Names are kept (and written) exactly as given.
class Header {
 public:
  void Add(std::string name, std::string value);
  // Replaces all fields of that name with one field, at the place of the first of them.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, "" if none.
  std::string_view Get(std::string_view name) const;
  // All values in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // True when some field of that name holds `token` in its comma-separated list (blanks
  // around tokens ignored, token compared without regard to ASCII case).
  bool HasToken(std::string_view name, std::string_view token) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;     // "GET"
  std::string target;     // request-target as sent, e.g. "/ws?x=1"
  std::string path;       // decoded path part of target
  std::string raw_query;  // after '?', without it
  int proto_major = 1, proto_minor = 1;
  Header header;     // the Host field stays in here too
  std::string host;  // value of Host (or the authority of an absolute-form target)
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Reply headers; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  // Sets the status, once; later calls are ignored. A code outside 100..999 becomes 500.
  virtual void WriteHeader(int status) = 0;
  // Appends to the reply body (sent when the handler returns); implies WriteHeader(200).
  virtual void Write(std::string_view body) = 0;
  // Takes the connection out of the HTTP layer: on success *fd owns the socket and *buffered
  // holds the bytes the layer has already read beyond this request's head (empty if none).
  // The layer then never touches the socket again and sends no reply. The socket is handed
  // over in blocking mode with every time limit the layer set cleared, TCP_NODELAY on.
  // Fails (with a text) if the reply was already started or the connection was hijacked.
  virtual Error Hijack(UniqueFd* fd, std::string* buffered) = 0;
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// Writes a plain-text reply: headers "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", status `status`, body `text` + "\n".
void PlainTextError(ResponseWriter& w, std::string_view text, int status);

// The standard reason phrase of a status code ("Bad Request", "Method Not Allowed",
// "Forbidden", ...); "" for a code without one.
std::string_view StatusText(int status);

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
  std::shared_ptr<State> state_;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that Shutdown signals
  int port_ = 0;
};

}  // namespace tolvane::http
