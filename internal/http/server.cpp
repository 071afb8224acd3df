#include "internal/http/server.h"

#include <cxxabi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <unordered_map>

#include "internal/http/listen.h"
#include "internal/http/parse.h"
#include "internal/log/log.h"

namespace tolvane::http {

namespace {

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

}  // namespace

struct Server::State {
  explicit State(ServerOptions o) : options(o) {}

  std::shared_ptr<const Handler> Find(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : it->second;
  }

  const ServerOptions options;
  std::mutex mu;  // guards routes
  std::unordered_map<std::string, std::shared_ptr<const Handler>> routes;
  // Accept failures, and connections that could not be set up.
  Episode accept_failures;
  Episode setup_failures;
  // Accepted connections are dealt out to the loops in turn, whichever loop accepted them.
  std::atomic<size_t> next_loop{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// Reading a closing connection after our reply, so that the peer sees the reply and our FIN
// rather than a reset caused by bytes it sent that we never read.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr uint64_t kLingerBytes = 256 << 10;
// Request bodies are skipped up to this much; a connection with a longer one is closed after
// the reply rather than read on, so that a slow body cannot hold the connection for long.
constexpr uint64_t kMaxDiscard = 256 << 10;
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
// The read buffer of a loop, shared by all its connections (the loop's Context).
constexpr size_t kReadChunk = loop::Context::kReadBufferSize;
// Connections accepted per wake-up of one loop, so that a burst spreads over the loops.
constexpr int kAcceptBatch = 64;
// Requests one connection has answered in one turn of its loop: pipelined requests beyond them
// wait until the loop has served its other ready connections, so that a client pipelining
// thousands of requests (scrapes, health checks) holds no other connection back for long.
constexpr int kTurnRequests = 8;

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm g;
  ::gmtime_r(&t, &g);
  char buf[40];
  int n =
      std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday],
                    g.tm_mday, kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return std::string(buf, static_cast<size_t>(n));
}

// A handler's value with line breaks and NULs made blanks, so it cannot split the reply.
void AppendFieldValue(std::string* out, std::string_view v) {
  for (char c : v) out->push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// Sends what the socket takes now: the number of bytes taken (0 when it takes none), or -1
// when the connection failed.
ssize_t SendNow(int fd, iovec* iov, int iovcnt) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(iovcnt);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Runs `fn` on every loop of `loops` and waits until each has run it. A post that fails for
// want of memory is tried again, so that no loop is left out. Not from a loop thread.
void RunOnEveryLoop(loop::LoopGroup& loops, const std::function<void(loop::Loop&)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  size_t left = loops.Size();
  for (size_t i = 0; i < loops.Size(); i++) {
    loop::Loop* l = &loops.At(i);
    for (;;) {
      bool posted = false;
      try {
        posted = l->Post([&, l] {
          fn(*l);
          std::lock_guard<std::mutex> lock(mu);
          if (--left == 0) cv.notify_all();
        });
      } catch (const std::bad_alloc&) {
      }
      if (posted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return left == 0; });
}

class Conn;

// What one loop keeps for the HTTP connections it serves, in the loop's Context: the
// connections alive, and those closed in the current batch of events, freed after it. When the
// loop ends, the connections left are closed and freed.
struct LoopLocal final : loop::LayerState {
  ~LoopLocal() override;
  // The state of `l` (the calling thread's), made now if the loop has none yet; null without
  // memory for it.
  static LoopLocal* Of(loop::Loop* l);
  void Link(Conn* c);
  // Moves a closed connection to the dead list; it is freed after the current batch.
  void Retire(Conn* c);
  void Sweep();

  Conn* live = nullptr;
  Conn* dead = nullptr;
  bool sweep_pending = false;
  bool exiting = false;
};

class Writer;

// One HTTP connection on its loop, from accept to close or hand-over. Driven
// by the readiness of its socket and by its one timer, which always holds the time limit of the
// current phase.
class Conn final : public loop::Handler {
 public:
  // Takes *fd over on `loop` (the calling thread's): registers it for reading and starts the
  // first head's time limit. On failure *fd is left to the caller.
  static Error Start(std::shared_ptr<Server::State> state, UniqueFd* fd, loop::Loop* loop,
                     Clock::time_point start);

  ~Conn() = default;

  void OnEvents(uint32_t events) override;

  // For Writer::Hijack: takes the socket out of the loop and cancels the time limit.
  void HandOver(UniqueFd* fd) {
    loop_->Remove(fd_.get());
    loop_->Cancel(&timer_);
    *fd = std::move(fd_);
  }

 private:
  friend struct LoopLocal;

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

  Conn(std::shared_ptr<Server::State> state, loop::Loop* loop, LoopLocal* local)
      : state_(std::move(state)), loop_(loop), local_(local), timer_([this] { OnTimer(); }) {}

  void Arm(Clock::time_point due) { loop_->Schedule(&timer_, due); }
  void OnTimer();
  void ResumeTurn();
  void OnReadable();
  void OnWritable();
  void UpdateInterest();
  void Close();

  size_t Drive(std::string_view data);
  void DriveStored();
  void Store(std::string_view data);
  void ConsumeStored(size_t n);
  void ServeRequest(std::string_view head, std::string_view rest);
  void Route(const Request& req, Writer& w);
  void SendReply(const Request& req, Writer& w, bool close);
  void SendErrorAndClose(int status);
  void AfterReply();
  size_t SkipBody(std::string_view data);

  Conn* prev_ = nullptr;  // in local_'s live list; next_ also in its dead list
  Conn* next_ = nullptr;
  std::shared_ptr<Server::State> state_;
  loop::Loop* loop_;
  LoopLocal* local_;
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

class Writer final : public ResponseWriter {
 public:
  Writer(Conn* conn, std::string_view rest) : conn_(conn), rest_(rest) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (hijacked_ || status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_header_ = header_;
  }
  void Write(std::string_view body) override {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    body_.append(body);
  }
  Error Hijack(UniqueFd* fd, std::string* buffered) override {
    if (hijacked_) return Error::New("http: connection already hijacked");
    if (status_ != 0) return Error::New("http: reply already started");
    buffered->assign(rest_);
    conn_->HandOver(fd);
    hijacked_ = true;
    return Error();
  }

  bool hijacked() const { return hijacked_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Header& sent_header() const { return status_ == 0 ? header_ : sent_header_; }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  Conn* conn_;
  std::string_view rest_;  // the bytes read beyond the request's head
  Header header_;
  Header sent_header_;  // header_ as it was at WriteHeader
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

// ---- the loop's connections

// Every loop is made with it.
const bool kLoopLocalRegistered = loop::Context::RegisterLayer(loop::Context::kHTTP, [] {
  return std::unique_ptr<loop::LayerState>(new (std::nothrow) LoopLocal());
});

LoopLocal* LoopLocal::Of(loop::Loop* l) {
  loop::Context& ctx = l->context();
  if (auto* s = static_cast<LoopLocal*>(ctx.Get(loop::Context::kHTTP))) return s;
  std::unique_ptr<LoopLocal> s(new (std::nothrow) LoopLocal());
  if (s == nullptr) return nullptr;
  LoopLocal* p = s.get();
  ctx.Set(loop::Context::kHTTP, std::move(s));
  return p;
}

void LoopLocal::Link(Conn* c) {
  c->prev_ = nullptr;
  c->next_ = live;
  if (live != nullptr) live->prev_ = c;
  live = c;
}

void LoopLocal::Retire(Conn* c) {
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

void LoopLocal::Sweep() {
  sweep_pending = false;
  while (dead != nullptr) {
    Conn* c = dead;
    dead = c->next_;
    delete c;
  }
}

LoopLocal::~LoopLocal() {
  exiting = true;
  while (live != nullptr) live->Close();
  Sweep();
}

// ---- one connection

Error Conn::Start(std::shared_ptr<Server::State> state, UniqueFd* fd, loop::Loop* loop,
                  Clock::time_point start) {
  LoopLocal* local = LoopLocal::Of(loop);
  // Logged as any allocation failure of the set-up is.
  if (local == nullptr) return Error::New(ErrorKind::kNoMemory, "std::bad_alloc");
  std::unique_ptr<Conn> c;
  try {
    c.reset(new Conn(std::move(state), loop, local));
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

void Conn::OnEvents(uint32_t events) {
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

void Conn::OnTimer() {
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
void Conn::ResumeTurn() {
  yielded_ = false;
  Arm(Clock::now() + state_->options.idle_timeout);
  DriveStored();
}

void Conn::Close() {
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

void Conn::UpdateInterest() {
  uint32_t want = phase_ == Phase::kWriting ? EPOLLOUT : EPOLLIN;
  if (want == interest_) return;
  if (!loop_->Modify(fd_.get(), want, this).ok()) {
    Close();
    return;
  }
  interest_ = want;
}

void Conn::OnReadable() {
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
    DriveStored();
    return;
  }
  size_t used = Drive(data);
  if (phase_ != Phase::kClosed && used < data.size()) Store(data.substr(used));
}

void Conn::OnWritable() {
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
  if (phase_ != Phase::kClosed && in_size_ > 0) DriveStored();
}

// Feeds `data` (bytes read and not yet used) to the connection and returns how many it used.
// The rest is what the connection must keep: the start of an unfinished head, or requests
// behind a reply still pending.
size_t Conn::Drive(std::string_view data) {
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

void Conn::DriveStored() {
  size_t used = Drive(std::string_view(in_.get(), in_size_));
  if (phase_ != Phase::kClosed) ConsumeStored(used);
}

void Conn::Store(std::string_view data) {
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

void Conn::ConsumeStored(size_t n) {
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

void Conn::ServeRequest(std::string_view head, std::string_view rest) {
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

  Writer w(this, rest);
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

void Conn::Route(const Request& req, Writer& w) {
  // Only origin-form and absolute-form targets name a path; "*" and CONNECT's authority do not.
  if (req.path != "*" && req.method != "CONNECT") {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      std::string location = EscapePath(clean);
      if (!req.raw_query.empty()) {
        location.push_back('?');
        location.append(req.raw_query);
      }
      w.header().Set("Location", std::move(location));
      w.WriteHeader(307);
      return;
    }
    if (std::shared_ptr<const http::Handler> h = state_->Find(req.path)) {
      (*h)(w, req);
      return;
    }
  }
  PlainTextError(w, "404 page not found", 404);
}

void Conn::SendReply(const Request& req, Writer& w, bool close) {
  int status = w.status();
  if (state_->options.on_reply) state_->options.on_reply(req.path, status);
  bool body_allowed = !(status < 200 || status == 204 || status == 304);
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  head.append(std::to_string(status));
  head.push_back(' ');
  head.append(StatusText(status));
  head.append("\r\n");
  const Header& h = w.sent_header();
  for (const auto& [name, value] : h.Fields()) {
    if (!IsToken(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
        EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    head.append(name);
    head.append(": ");
    AppendFieldValue(&head, value);
    head.append("\r\n");
  }
  if (body_allowed) {
    head.append("Content-Length: ");
    head.append(std::to_string(w.body().size()));
    head.append("\r\n");
  }
  if (!h.Has("Date")) {
    head.append("Date: ");
    head.append(HttpDate(::time(nullptr)));
    head.append("\r\n");
  }
  if (close) {
    head.append("Connection: close\r\n");
  } else if (req.proto_minor == 0) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  close_ = close;

  bool with_body = body_allowed && req.method != "HEAD" && !w.body().empty();
  iovec iov[2];
  iov[0] = {head.data(), head.size()};
  int cnt = 1;
  size_t total = head.size();
  if (with_body) {
    iov[1] = {const_cast<char*>(w.body().data()), w.body().size()};
    cnt = 2;
    total += w.body().size();
  }
  ssize_t n = SendNow(fd_.get(), iov, cnt);
  if (n < 0) {
    Close();
    return;
  }
  if (static_cast<size_t>(n) == total) {
    AfterReply();
    return;
  }
  // The rest goes out as the socket drains, each step within the write time limit.
  auto p = std::make_unique<Pending>();
  p->head = std::move(head);
  if (with_body) p->body = w.TakeBody();
  p->sent = static_cast<size_t>(n);
  pending_ = std::move(p);
  phase_ = Phase::kWriting;
  Arm(Clock::now() + state_->options.write_timeout);
}

void Conn::SendErrorAndClose(int status) {
  Writer w(this, {});
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(StatusText(status));
  PlainTextError(w, text, status);
  Request req;
  body_kind_ = BodyFraming::kNone;
  SendReply(req, w, /*close=*/true);
}

void Conn::AfterReply() {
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

size_t Conn::SkipBody(std::string_view data) {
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Accepting

// The listening socket on one loop: accepts what that loop is woken for, a batch at a time, and
// backs off (not watching the listener, which stays readable while the cause lasts) when
// accepting fails for want of descriptors or memory. On that loop's thread only.
class Server::Acceptor final : public loop::Handler {
 public:
  Acceptor(Server* server, loop::Loop* loop)
      : server_(server), loop_(loop), timer_([this] { Resume(); }) {}

  void Start() {
    if (!stopped_) Watch();
  }
  void Stop() {
    stopped_ = true;
    loop_->Cancel(&timer_);
    Unwatch();
  }
  void OnEvents(uint32_t) override { Run(); }

 private:
  State& state() { return *server_->state_; }
  int listener() const { return server_->listener_.get(); }

  void Watch() {
    if (watching_) return;
    Error err = loop_->Add(listener(), EPOLLIN | EPOLLEXCLUSIVE, this);
    if (!err.ok()) {
      stopped_ = true;
      server_->Fail(err);
      return;
    }
    watching_ = true;
  }
  void Unwatch() {
    if (!watching_) return;
    loop_->Remove(listener());
    watching_ = false;
  }
  void PauseFor(std::chrono::milliseconds d) {
    try {
      loop_->Schedule(&timer_, Clock::now() + d);
    } catch (const std::bad_alloc&) {
      return;  // no timer: go on watching instead
    }
    Unwatch();
  }
  void Resume() {
    Run();
    if (!stopped_ && !timer_.Scheduled()) Watch();
  }
  void Run() {
    try {
      AcceptBatch();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      TOLVANE_LOG("[relay] accept loop: %s; accepting again", CurrentExceptionText());
      backoff_ = std::chrono::milliseconds(0);
      PauseFor(kFirstBackoff);
    }
  }
  void BackOff() {
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
    PauseFor(backoff_);
  }
  bool ListenerReadable() const {
    pollfd pfd{listener(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
  }
  void AcceptBatch();

  Server* server_;
  loop::Loop* loop_;
  loop::Timer timer_;  // the end of a back-off
  std::chrono::milliseconds backoff_{0};
  bool watching_ = false;
  bool stopped_ = false;
};

void Server::Acceptor::AcceptBatch() {
  for (int i = 0; i < kAcceptBatch && !stopped_; i++) {
    uint64_t accept_episode = state().accept_failures.Before();
    int s = ::accept4(listener(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      int err = errno;
      switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          // Nothing pending (any more): the episode, if one ran, is over.
          backoff_ = std::chrono::milliseconds(0);
          return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        // Network errors of a connection that failed while pending.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPERM:
          // accept takes a descriptor before it looks for a connection: without descriptors
          // it fails even when none is pending, which is no failure to report.
          if (!ListenerReadable()) {
            backoff_ = std::chrono::milliseconds(0);
            return;
          }
          if (state().accept_failures.Failed(accept_episode)) {
            TOLVANE_LOG("http: accept failed: %s; retrying with back-off", std::strerror(err));
          }
          BackOff();
          return;
        default:
          stopped_ = true;
          Unwatch();
          server_->Fail(Error::New(ErrnoText("accept", err)));
          return;
      }
    }
    auto start = Clock::now();
    state().accept_failures.Succeeded();
    UniqueFd conn(s);
    int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t setup_episode = state().setup_failures.Before();
    // The loop woken for the listener is often the same one: the connection goes to the next
    // loop in turn, so that connections, and the work they bring, spread over every core.
    loop::LoopGroup& loops = server_->loops_;
    loop::Loop* target =
        &loops.At(state().next_loop.fetch_add(1, std::memory_order_relaxed) % loops.Size());
    if (target != loop_) {
      bool posted = false;
      try {
        std::function<void()> task = [state = server_->state_, fd = conn.get(), target, start] {
          UniqueFd c(fd);
          uint64_t episode = state->setup_failures.Before();
          Error err = Conn::Start(state, &c, target, start);
          if (err.ok()) {
            state->setup_failures.Succeeded();
          } else if (state->setup_failures.Failed(episode)) {
            TOLVANE_LOG("http: cannot set up connection: %s", err.text().c_str());
          }
        };
        // Ahead of the target's other posted work: a loop flushing notices to thousands of
        // connections keeps a backlog of it for tens of milliseconds, and a new connection
        // depends on none of it.
        posted = target->PostAhead(std::move(task));
      } catch (const std::bad_alloc&) {
      }
      if (!posted) {
        // No memory to hand it over: like a connection that cannot be set up.
        conn.Reset();
        if (state().setup_failures.Failed(setup_episode)) {
          TOLVANE_LOG("http: cannot set up connection: std::bad_alloc");
        }
        BackOff();
        return;
      }
      (void)conn.Release();  // the task owns it now
      backoff_ = std::chrono::milliseconds(0);
      continue;
    }
    Error started = Conn::Start(server_->state_, &conn, loop_, start);
    if (!started.ok()) {
      // The connection is closed here; slow down like for accept failures.
      conn.Reset();
      if (state().setup_failures.Failed(setup_episode)) {
        TOLVANE_LOG("http: cannot set up connection: %s", started.text().c_str());
      }
      BackOff();
      return;
    }
    state().setup_failures.Succeeded();
    backoff_ = std::chrono::milliseconds(0);
  }
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(loop::LoopGroup& loops, ServerOptions options)
    : loops_(loops), state_(std::make_shared<State>(options)) {}

Server::~Server() {
  Shutdown();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !serving_; });
}

void Server::Handle(std::string path, Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->routes[std::move(path)] = std::move(h);
}

Error Server::Listen(std::string_view addr) {
  if (listener_.valid()) {
    return Error::New("listen tcp " + std::string(addr) + ": already listening");
  }
  UniqueFd fd;
  Error err = ListenTcp(addr, &fd);
  if (!err.ok()) return err;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error::New(ErrnoText("listen tcp " + std::string(addr) + ": getsockname", errno));
  }
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listener_ = std::move(fd);
  return Error();
}

int Server::Port() const { return port_; }

void Server::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shut_down_ = true;
  cv_.notify_all();
}

void Server::Fail(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failed_) {
    failed_ = true;
    failure_ = std::move(err);
  }
  cv_.notify_all();
}

Error Server::Serve() {
  if (!listener_.valid()) return Error::New("http: Serve called before a successful Listen");
  Error closed = Error::New("http: server shut down");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return closed;
    if (serving_) return Error::New("http: already serving");
    serving_ = true;
    failed_ = false;
  }
  Error result;
  try {
    acceptors_.clear();
    for (size_t i = 0; i < loops_.Size(); i++) {
      acceptors_.push_back(std::make_unique<Acceptor>(this, &loops_.At(i)));
    }
  } catch (...) {
    acceptors_.clear();
    result = Error::New(std::string("http: cannot start accepting: ") + CurrentExceptionText());
  }
  if (result.ok()) {
    RunOnEveryLoop(loops_, [this](loop::Loop& l) { acceptors_[l.Index()]->Start(); });
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return shut_down_ || failed_; });
      result = failed_ ? failure_ : closed;
    }
    // From here on no loop touches the listener or this Server.
    RunOnEveryLoop(loops_, [this](loop::Loop& l) { acceptors_[l.Index()]->Stop(); });
    acceptors_.clear();
  }
  std::lock_guard<std::mutex> lock(mu_);
  serving_ = false;
  cv_.notify_all();
  return result;
}

}  // namespace tolvane::http
