// One HTTP connection on its loop: set-up, readiness and its one timer, reading and keeping
// unfinished heads, serving pipelined requests a bounded number per turn, skipping request
// bodies, lingering after a closing reply, and the list of connections each loop keeps and
// frees. Its replies and hand-over are in reply.cpp.
#include <cxxabi.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "internal/http/parse.h"
#include "internal/http/server_conn.h"
#include "internal/log/log.h"

namespace tolvane::http {

namespace {

// Reading a closing connection after our reply, so that the peer sees the reply and our FIN
// rather than a reset caused by bytes it sent that we never read.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr uint64_t kLingerBytes = 256 << 10;
// Request bodies are skipped up to this much; a connection with a longer one is closed after
// the reply rather than read on, so that a slow body cannot hold the connection for long.
constexpr uint64_t kMaxDiscard = 256 << 10;
// The read buffer of a loop, shared by all its connections (the loop's Context).
constexpr size_t kReadChunk = loop::Context::kReadBufferSize;
// Requests one connection has answered in one turn of its loop: pipelined requests beyond them
// wait until the loop has served its other ready connections, so that a client pipelining
// thousands of requests (scrapes, health checks) holds no other connection back for long.
constexpr int kTurnRequests = 8;

}  // namespace

// ---- the loop's connections

// Every loop is made with it.
const bool kLoopConnectionsRegistered = loop::Context::RegisterLayer(loop::Context::kHTTP, [] {
  return std::unique_ptr<loop::LayerState>(new (std::nothrow) LoopConnections());
});

LoopConnections* LoopConnections::Of(loop::Loop* l) {
  loop::Context& ctx = l->context();
  if (auto* s = static_cast<LoopConnections*>(ctx.Get(loop::Context::kHTTP))) return s;
  std::unique_ptr<LoopConnections> s(new (std::nothrow) LoopConnections());
  if (s == nullptr) return nullptr;
  LoopConnections* p = s.get();
  ctx.Set(loop::Context::kHTTP, std::move(s));
  return p;
}

void LoopConnections::Link(ServerConn* c) {
  c->prev_ = nullptr;
  c->next_ = live;
  if (live != nullptr) live->prev_ = c;
  live = c;
}

void LoopConnections::Retire(ServerConn* c) {
  if (c->prev_ != nullptr) {
    c->prev_->next_ = c->next_;
  } else if (live == c) {
    live = c->next_;
  }
  if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
  c->prev_ = nullptr;
  c->next_ = dead;
  dead = c;
  if (sweep_pending || exiting) return;
  // Freed once the batch of events is over, when no event of it can name the connection any
  // more. Without memory for that, the next retirement tries again.
  try {
    c->loop_->Defer([this] { Sweep(); });
    sweep_pending = true;
  } catch (const std::bad_alloc&) {
  }
}

void LoopConnections::Sweep() {
  sweep_pending = false;
  while (dead != nullptr) {
    ServerConn* c = dead;
    dead = c->next_;
    delete c;
  }
}

LoopConnections::~LoopConnections() {
  exiting = true;
  while (live != nullptr) live->Close();
  Sweep();
}

// ---- one connection

Error ServerConn::Start(std::shared_ptr<Server::State> state, UniqueFd* fd, loop::Loop* loop,
                        Clock::time_point start) {
  LoopConnections* local = LoopConnections::Of(loop);
  // Logged as any allocation failure of the set-up is.
  if (local == nullptr) return Error::New(ErrorKind::kNoMemory, "std::bad_alloc");
  std::unique_ptr<ServerConn> c;
  try {
    c.reset(new ServerConn(std::move(state), loop, local));
    loop->Schedule(&c->timer_, start + c->state_->options.head_timeout);
  } catch (...) {
    return Error::New(CurrentExceptionText());
  }
  Error err = loop->Add(fd->get(), EPOLLIN, c.get());
  if (!err.ok()) {
    loop->Cancel(&c->timer_);
    return err;
  }
  c->fd_ = std::move(*fd);
  c->interest_ = EPOLLIN;
  if (const metrics::Gauge* g = c->state_->options.open_connections) g->Inc();
  local->Link(c.release());
  return Error();
}

void ServerConn::OnEvents(uint32_t events) {
  try {
    if (phase_ == Phase::kWriting) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) OnWritable();
    } else if (phase_ != Phase::kClosed) {
      OnReadable();
    }
    if (phase_ != Phase::kClosed) UpdateInterest();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // An exception (an allocation failure, or a handler's) costs this connection only.
    TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
    Close();
  }
}

void ServerConn::OnTimer() {
  if (!yielded_) {
    Close();  // the phase's time limit
    return;
  }
  try {
    ResumeTurn();
    if (phase_ != Phase::kClosed) UpdateInterest();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
    Close();
  }
}

// The next turn of a connection whose last one ended with requests left: the idle limit runs
// again (a request's head re-arms its own), and the requests left are served.
void ServerConn::ResumeTurn() {
  yielded_ = false;
  Arm(Clock::now() + state_->options.idle_timeout);
  ServeStored();
}

void ServerConn::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  if (const metrics::Gauge* g = state_->options.open_connections) g->Dec();
  loop_->Cancel(&timer_);
  if (fd_.valid()) {
    loop_->Remove(fd_.get());
    fd_.Reset();
  }
  local_->Retire(this);
}

void ServerConn::UpdateInterest() {
  uint32_t want = phase_ == Phase::kWriting ? EPOLLOUT : EPOLLIN;
  if (want == interest_) return;
  if (!loop_->Modify(fd_.get(), want, this).ok()) {
    Close();
    return;
  }
  interest_ = want;
}

void ServerConn::OnReadable() {
  if (yielded_) {
    // Requests read earlier go first; the socket is read once they are served.
    ResumeTurn();
    return;
  }
  char* buf = loop_->context().ReadBuffer();
  size_t room = kReadChunk;
  if (in_size_ > 0) {
    // A head on its way never grows past the longest allowed plus one byte, which tells a head
    // too long from one that just fits.
    size_t limit = state_->options.max_head_bytes + 1;
    room = std::min(room, limit > in_size_ ? limit - in_size_ : 1);
  }
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buf, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {  // the end of the stream, or a failure
    Close();
    return;
  }
  if (phase_ == Phase::kLinger) {
    count_ += static_cast<uint64_t>(n);
    if (count_ >= kLingerBytes) Close();
    return;
  }
  std::string_view data(buf, static_cast<size_t>(n));
  if (in_size_ > 0) {
    Store(data);
    ServeStored();
    return;
  }
  size_t used = ServeBytes(data);
  if (phase_ != Phase::kClosed && used < data.size()) Store(data.substr(used));
}

void ServerConn::OnWritable() {
  Pending& p = *pending_;
  size_t hs = p.head.size();
  size_t body_sent = p.sent > hs ? p.sent - hs : 0;
  iovec iov[2];
  int cnt = 0;
  if (p.sent < hs) iov[cnt++] = {p.head.data() + p.sent, hs - p.sent};
  if (body_sent < p.body.size()) {
    iov[cnt++] = {p.body.data() + body_sent, p.body.size() - body_sent};
  }
  ssize_t n = SendNow(fd_.get(), iov, cnt);
  if (n < 0) {
    Close();
    return;
  }
  p.sent += static_cast<size_t>(n);
  if (p.sent < hs + p.body.size()) {
    if (n > 0) Arm(Clock::now() + state_->options.write_timeout);
    return;
  }
  AfterReply();
  if (phase_ != Phase::kClosed && in_size_ > 0) ServeStored();
}

// Feeds `data` (bytes read and not yet used) to the connection and returns how many it used.
// The rest is what the connection must keep: the start of an unfinished head, or requests
// behind a reply still pending.
size_t ServerConn::ServeBytes(std::string_view data) {
  const ServerOptions& opt = state_->options;
  size_t pos = 0;
  int served = 0;
  for (;;) {
    switch (phase_) {
      case Phase::kIdle:
        if (pos == data.size()) return pos;
        if (served == kTurnRequests) {
          // The rest waits for the loop's next turn (ResumeTurn).
          yielded_ = true;
          loop_->Yield(&timer_);
          return pos;
        }
        // The next request's first byte: its head is timed from here.
        phase_ = Phase::kHead;
        scan_ = 0;
        Arm(Clock::now() + opt.head_timeout);
        break;
      case Phase::kHead: {
        std::string_view b = data.substr(pos);
        if (scan_ == 0) {
          // Empty lines before a request line are skipped.
          size_t skip = 0;
          while (skip < b.size() && (b[skip] == '\r' || b[skip] == '\n')) skip++;
          pos += skip;
          b.remove_prefix(skip);
        }
        size_t head_len = FindHeadEnd(b, &scan_);
        if (head_len == 0) {
          if (b.size() > opt.max_head_bytes) {
            SendErrorAndClose(431);
            return data.size();
          }
          return pos;
        }
        if (head_len > opt.max_head_bytes) {
          SendErrorAndClose(431);
          return data.size();
        }
        scan_ = 0;
        pos += head_len;
        ServeRequest(b.substr(0, head_len), b.substr(head_len));
        ++served;
        break;
      }
      case Phase::kSkipBody:
        pos += SkipBody(data.substr(pos));
        if (phase_ == Phase::kSkipBody) return data.size();
        break;
      case Phase::kWriting:
        // Nothing after a closing reply is served.
        return close_ ? data.size() : pos;
      case Phase::kLinger:
      case Phase::kClosed:
        return data.size();
    }
  }
}

void ServerConn::ServeStored() {
  size_t used = ServeBytes(std::string_view(in_.get(), in_size_));
  if (phase_ != Phase::kClosed) ConsumeStored(used);
}

void ServerConn::Store(std::string_view data) {
  size_t need = in_size_ + data.size();
  if (need > in_cap_) {
    // Doubling, but past the longest head allowed only as far as needed.
    size_t limit = std::max(state_->options.max_head_bytes + 1, need);
    size_t cap = std::max(need, std::min(limit, in_cap_ * 2));
    std::unique_ptr<char[]> grown(new char[cap]);
    if (in_size_ > 0) std::memcpy(grown.get(), in_.get(), in_size_);
    in_ = std::move(grown);
    in_cap_ = cap;
  }
  std::memcpy(in_.get() + in_size_, data.data(), data.size());
  in_size_ = need;
}

void ServerConn::ConsumeStored(size_t n) {
  if (n >= in_size_) {
    in_.reset();
    in_size_ = in_cap_ = 0;
    return;
  }
  in_size_ -= n;
  if (in_size_ * 4 < in_cap_ && in_cap_ > (16 << 10)) {
    // Most of a large buffer is free: keep only what is left.
    std::unique_ptr<char[]> kept(new char[in_size_]);
    std::memcpy(kept.get(), in_.get() + n, in_size_);
    in_ = std::move(kept);
    in_cap_ = in_size_;
  } else if (n > 0) {
    std::memmove(in_.get(), in_.get() + n, in_size_);
  }
}

void ServerConn::ServeRequest(std::string_view head, std::string_view rest) {
  Request req;
  BodyFraming body;
  ParseResult parsed = ParseRequestHead(head, &req, &body);
  if (!parsed.ok()) {
    SendErrorAndClose(parsed.status);
    return;
  }
  // HTTP/1.1 stays open unless asked to close; HTTP/1.0 closes unless asked to stay open.
  bool close = req.header.HasToken("Connection", "close") ||
               (req.proto_minor == 0 && !req.header.HasToken("Connection", "keep-alive"));
  // A client waiting for "100 Continue" may or may not send its body after our final reply,
  // so the next request cannot be told from the body: close instead.
  if (body.kind != BodyFraming::kNone && req.header.HasToken("Expect", "100-continue")) {
    close = true;
  }
  // A declared body too long to skip: close after the reply.
  if (body.kind == BodyFraming::kLength &&
      body.length - std::min<uint64_t>(body.length, rest.size()) > kMaxDiscard) {
    close = true;
  }

  ReplyWriter w(this, rest);
  Route(req, w);
  if (w.hijacked()) {
    Close();
    return;
  }
  if (w.sent_header().HasToken("Connection", "close")) close = true;
  body_kind_ = body.kind;
  count_ = body.length;
  if (body.kind == BodyFraming::kLength && body.length == 0) body_kind_ = BodyFraming::kNone;
  SendReply(req, w, close);
}

void ServerConn::AfterReply() {
  pending_.reset();
  const ServerOptions& opt = state_->options;
  if (close_) {
    ::shutdown(fd_.get(), SHUT_WR);
    phase_ = Phase::kLinger;
    count_ = 0;
    Arm(Clock::now() + kLingerTime);
    return;
  }
  if (body_kind_ == BodyFraming::kNone) {
    phase_ = Phase::kIdle;
    Arm(Clock::now() + opt.idle_timeout);
    return;
  }
  if (body_kind_ == BodyFraming::kChunked) {
    chunked_ = std::make_unique<ChunkedSkipper>();
    count_ = 0;
  }
  phase_ = Phase::kSkipBody;
  Arm(Clock::now() + opt.idle_timeout);
}

size_t ServerConn::SkipBody(std::string_view data) {
  const ServerOptions& opt = state_->options;
  size_t used = 0;
  bool done = false;
  if (body_kind_ == BodyFraming::kLength) {
    used = static_cast<size_t>(std::min<uint64_t>(count_, data.size()));
    count_ -= used;
    done = count_ == 0;
  } else {
    ChunkedSkipper::Status s = chunked_->Feed(data, &used);
    count_ += used;
    if (s == ChunkedSkipper::kBad || (s != ChunkedSkipper::kDone && count_ > kMaxDiscard)) {
      Close();
      return data.size();
    }
    done = s == ChunkedSkipper::kDone;
  }
  if (done) {
    chunked_.reset();
    body_kind_ = BodyFraming::kNone;
    phase_ = Phase::kIdle;
  }
  // Waiting for the next request or for more of the body, either within the idle limit.
  Arm(Clock::now() + opt.idle_timeout);
  return used;
}

}  // namespace tolvane::http
