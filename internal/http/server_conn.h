// The HTTP server's own parts, shared by its files and by no one else: the state a Server shares
// with its connections (routes, failure episodes, the dealing of connections to loops), one
// accepted connection (ServerConn, its request handling and pipelining in server_conn.cpp, its
// replies and hand-over in reply.cpp), the list of connections each loop keeps, and the
// ResponseWriter handed to a route's handler.
//
// Threads: a ServerConn, its loop's LoopConnections and a ReplyWriter belong to one loop thread.
// Server::State is shared by the Server and every connection; its routes are guarded by its
// mutex, the rest is atomic or constant.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/http/message.h"
#include "internal/http/parse.h"
#include "internal/http/server.h"
#include "internal/loop/loop.h"

namespace tolvane::http {

using Clock = std::chrono::steady_clock;

// One log line per episode of failures, whichever loop meets them; an episode ends with the
// next success. A failure counts for the episode current before its attempt, so that a failure
// met just as another loop succeeds does not open a new one. The state is an episode number
// times two, plus one once the episode is logged.
class Episode {
 public:
  // Read before an attempt.
  uint64_t Before() const { return state_.load(std::memory_order_acquire); }
  // After a failed attempt: true for the first failure of its episode.
  bool Failed(uint64_t before) {
    return (before & 1) == 0 && state_.compare_exchange_strong(before, before | 1);
  }
  void Succeeded() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    if (s & 1) state_.compare_exchange_strong(s, s + 1);
  }

 private:
  std::atomic<uint64_t> state_{0};
};

struct Server::State {
  explicit State(ServerOptions o) : options(o) {}

  std::shared_ptr<const RequestHandler> Find(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : it->second;
  }

  const ServerOptions options;
  std::mutex mu;  // guards routes
  std::unordered_map<std::string, std::shared_ptr<const RequestHandler>> routes;
  // Accept failures, and connections that could not be set up.
  Episode accept_failures;
  Episode setup_failures;
  // Accepted connections are dealt out to the loops in turn, whichever loop accepted them.
  std::atomic<size_t> next_loop{0};
};

// Sends what the socket takes now: the number of bytes taken (0 when it takes none), or -1
// when the connection failed.
ssize_t SendNow(int fd, iovec* iov, int iovcnt);

class ServerConn;

// What one loop keeps for the HTTP connections it serves, in the loop's Context: the
// connections alive, and those closed in the current batch of events, freed after it. When the
// loop ends, the connections left are closed and freed.
struct LoopConnections final : loop::LayerState {
  ~LoopConnections() override;
  // The state of `l` (the calling thread's), made now if the loop has none yet; null without
  // memory for it.
  static LoopConnections* Of(loop::Loop* l);
  void Link(ServerConn* c);
  // Moves a closed connection to the dead list; it is freed after the current batch.
  void Retire(ServerConn* c);
  void Sweep();

  ServerConn* live = nullptr;
  ServerConn* dead = nullptr;
  bool sweep_pending = false;
  bool exiting = false;
};

class ReplyWriter;

// One HTTP connection on its loop, from accept to close or hand-over. Driven by the readiness
// of its socket and by its one timer, which always holds the time limit of the current phase.
class ServerConn final : public loop::Handler {
 public:
  // Takes *fd over on `loop` (the calling thread's): registers it for reading and starts the
  // first head's time limit. On failure *fd is left to the caller.
  static Error Start(std::shared_ptr<Server::State> state, UniqueFd* fd, loop::Loop* loop,
                     Clock::time_point start);

  ~ServerConn() = default;

  void OnEvents(uint32_t events) override;

  // For ReplyWriter::Hijack: takes the socket out of the loop and cancels the time limit.
  void HandOver(UniqueFd* fd) {
    loop_->Remove(fd_.get());
    loop_->Cancel(&timer_);
    *fd = std::move(fd_);
  }

 private:
  friend struct LoopConnections;

  enum class Phase : uint8_t {
    kHead,      // a request head on its way (or the first one awaited)
    kIdle,      // kept alive between requests, nothing buffered
    kWriting,   // a reply the socket has not taken yet; reading paused
    kSkipBody,  // the body of the request just answered still arriving
    kLinger,    // half-closed after the last reply, discarding what the peer still sends
    kClosed,    // closed or handed over; freed after the current batch
  };

  struct Pending {
    std::string head;
    std::string body;
    size_t sent = 0;
  };

  ServerConn(std::shared_ptr<Server::State> state, loop::Loop* loop, LoopConnections* local)
      : state_(std::move(state)), loop_(loop), local_(local), timer_([this] { OnTimer(); }) {}

  void Arm(Clock::time_point due) { loop_->Schedule(&timer_, due); }
  void OnTimer();
  void ResumeTurn();
  void OnReadable();
  void OnWritable();
  void UpdateInterest();
  void Close();

  // Request handling (server_conn.cpp).
  size_t ServeBytes(std::string_view data);
  void ServeStored();
  void Store(std::string_view data);
  void ConsumeStored(size_t n);
  void ServeRequest(std::string_view head, std::string_view rest);
  void AfterReply();
  size_t SkipBody(std::string_view data);
  // Routing and replies (reply.cpp).
  void Route(const Request& req, ReplyWriter& w);
  void SendReply(const Request& req, ReplyWriter& w, bool close);
  void SendErrorAndClose(int status);

  ServerConn* prev_ = nullptr;  // in local_'s live list; next_ also in its dead list
  ServerConn* next_ = nullptr;
  std::shared_ptr<Server::State> state_;
  loop::Loop* loop_;
  LoopConnections* local_;
  loop::Timer timer_;
  // Bytes kept between reads: an unfinished head, or requests behind a pending reply.
  std::unique_ptr<char[]> in_;
  size_t in_size_ = 0, in_cap_ = 0;
  size_t scan_ = 0;  // where FindHeadEnd stopped in the head on its way
  std::unique_ptr<Pending> pending_;
  std::unique_ptr<ChunkedSkipper> chunked_;
  // Body bytes left to skip (length framing), body bytes skipped (chunked), or bytes drained
  // while lingering.
  uint64_t count_ = 0;
  UniqueFd fd_;
  uint32_t interest_ = 0;
  Phase phase_ = Phase::kHead;
  BodyFraming::Kind body_kind_ = BodyFraming::kNone;
  bool close_ = false;  // close after the reply being sent
  // The turn ended after kTurnRequests replies with requests left in in_: timer_ holds the
  // turn's resumption instead of a time limit until ResumeTurn.
  bool yielded_ = false;
};

// The ResponseWriter a handler is given: buffers the reply until the handler returns, or hands
// the connection's socket over (Hijack).
class ReplyWriter final : public ResponseWriter {
 public:
  ReplyWriter(ServerConn* conn, std::string_view rest) : conn_(conn), rest_(rest) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view body) override;
  Error Hijack(UniqueFd* fd, std::string* buffered) override;

  bool hijacked() const { return hijacked_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Header& sent_header() const { return status_ == 0 ? header_ : sent_header_; }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  ServerConn* conn_;
  std::string_view rest_;  // the bytes read beyond the request's head
  Header header_;
  Header sent_header_;  // header_ as it was at WriteHeader
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

}  // namespace tolvane::http
