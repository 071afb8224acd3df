#include "internal/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "internal/http/listen.h"
#include "internal/http/parse.h"
#include "internal/log/log.h"

namespace tolvane::http {

// ---------------------------------------------------------------------------------------------
// Header

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  std::string_view n = it->first;
  fields_.erase(
      std::remove_if(it + 1, fields_.end(), [&](const auto& f) { return EqualFold(f.first, n); }),
      fields_.end());
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields_) {
    if (!EqualFold(f.first, name)) continue;
    std::string_view v = f.second;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view tok = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (EqualFold(tok, token)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Replies

void PlainTextError(ResponseWriter& w, std::string_view text, int status) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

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
  std::atomic<bool> shut_down{false};
};

namespace {

using Clock = std::chrono::steady_clock;

// Reading a closing connection after our reply, so that the peer sees the reply and our FIN
// rather than a reset caused by bytes it sent that we never read.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;
constexpr size_t kInitialBuffer = 16 << 10;
// Request bodies are skipped up to this much; a connection with a longer one is closed after
// the reply rather than read on, so that a slow body cannot hold the connection's thread.
constexpr uint64_t kMaxDiscard = 256 << 10;
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);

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

enum class ReadResult { kData, kEof, kTimeout, kError };

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = MillisUntil(deadline);
    if (ms == 0) return false;
    pollfd pfd{fd, events, 0};
    int rc = ::poll(&pfd, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

class Writer;

// One HTTP connection, served on its own thread from accept to close or hand-over.
class Conn {
 public:
  Conn(std::shared_ptr<Server::State> state, UniqueFd fd, Clock::time_point start)
      : state_(std::move(state)), fd_(std::move(fd)), start_(start) {}
  void Serve();

  std::string_view Buffered() const {
    return std::string_view(data_.get() + begin_, end_ - begin_);
  }
  void Consume(size_t n) { begin_ += n; }
  UniqueFd& fd() { return fd_; }
  void ReleaseBuffer() {
    data_.reset();
    cap_ = begin_ = end_ = 0;
  }

 private:
  ReadResult Fill(Clock::time_point deadline);
  bool WriteAll(iovec* iov, int iovcnt);
  bool SendReply(const Request& req, const Writer& w, bool close);
  void SendErrorAndClose(int status);
  bool DiscardBody(const BodyFraming& body);
  void CloseGracefully();
  void Route(const Request& req, Writer& w);

  std::shared_ptr<Server::State> state_;
  UniqueFd fd_;
  Clock::time_point start_;
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

class Writer : public ResponseWriter {
 public:
  explicit Writer(Conn* conn) : conn_(conn) {}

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
    buffered->assign(conn_->Buffered());
    conn_->ReleaseBuffer();
    *fd = std::move(conn_->fd());
    hijacked_ = true;
    return Error();
  }

  bool hijacked() const { return hijacked_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Header& sent_header() const { return status_ == 0 ? header_ : sent_header_; }
  const std::string& body() const { return body_; }

 private:
  Conn* conn_;
  Header header_;
  Header sent_header_;  // header_ as it was at WriteHeader
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

ReadResult Conn::Fill(Clock::time_point deadline) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == cap_) {
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      size_t cap = cap_ == 0 ? kInitialBuffer : cap_ * 2;
      std::unique_ptr<char[]> grown(new char[cap]);
      if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
      data_ = std::move(grown);
      cap_ = cap;
    }
  }
  for (;;) {
    ssize_t n = ::recv(fd_.get(), data_.get() + end_, cap_ - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::kError;
    if (!WaitFor(fd_.get(), POLLIN, deadline)) {
      return Clock::now() >= deadline ? ReadResult::kTimeout : ReadResult::kError;
    }
  }
}

bool Conn::WriteAll(iovec* iov, int iovcnt) {
  auto limit = state_->options.write_timeout;
  while (iovcnt > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(iovcnt);
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitFor(fd_.get(), POLLOUT, Clock::now() + limit)) return false;
      continue;
    }
    size_t left = static_cast<size_t>(n);
    while (iovcnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      iov++;
      iovcnt--;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool Conn::SendReply(const Request& req, const Writer& w, bool close) {
  int status = w.status();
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

  iovec iov[2];
  iov[0] = {head.data(), head.size()};
  int n = 1;
  if (body_allowed && req.method != "HEAD" && !w.body().empty()) {
    iov[1] = {const_cast<char*>(w.body().data()), w.body().size()};
    n = 2;
  }
  return WriteAll(iov, n);
}

void Conn::CloseGracefully() {
  ::shutdown(fd_.get(), SHUT_WR);
  auto deadline = Clock::now() + kLingerTime;
  size_t drained = 0;
  while (drained < kLingerBytes) {
    size_t before = Buffered().size();
    if (Fill(deadline) != ReadResult::kData) break;
    drained += Buffered().size() - before;
    Consume(Buffered().size());
  }
  fd_.Reset();
}

void Conn::SendErrorAndClose(int status) {
  Writer w(this);
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(StatusText(status));
  PlainTextError(w, text, status);
  Request req;
  if (SendReply(req, w, /*close=*/true)) CloseGracefully();
}

bool Conn::DiscardBody(const BodyFraming& body) {
  auto idle = state_->options.idle_timeout;
  if (body.kind == BodyFraming::kLength) {
    if (body.length - std::min<uint64_t>(body.length, Buffered().size()) > kMaxDiscard) {
      return false;
    }
    uint64_t remaining = body.length;
    for (;;) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, Buffered().size()));
      Consume(take);
      remaining -= take;
      if (remaining == 0) return true;
      if (Fill(Clock::now() + idle) != ReadResult::kData) return false;
    }
  }
  if (body.kind == BodyFraming::kChunked) {
    ChunkedSkipper skipper;
    uint64_t skipped = 0;
    for (;;) {
      size_t used = 0;
      ChunkedSkipper::Status s = skipper.Feed(Buffered(), &used);
      Consume(used);
      skipped += used;
      if (s == ChunkedSkipper::kDone) return true;
      if (s == ChunkedSkipper::kBad || skipped > kMaxDiscard) return false;
      if (Fill(Clock::now() + idle) != ReadResult::kData) return false;
    }
  }
  return true;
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
    if (std::shared_ptr<const Handler> h = state_->Find(req.path)) {
      (*h)(w, req);
      return;
    }
  }
  PlainTextError(w, "404 page not found", 404);
}

void Conn::Serve() {
  const ServerOptions& opt = state_->options;
  Clock::time_point head_deadline = start_ + opt.head_timeout;
  bool first = true;
  for (;;) {
    if (!first) {
      // Between requests: wait for the next request's first byte, then time its head.
      if (Buffered().empty() && Fill(Clock::now() + opt.idle_timeout) != ReadResult::kData) {
        return;
      }
      head_deadline = Clock::now() + opt.head_timeout;
    }
    first = false;

    size_t scan = 0;
    size_t head_len = 0;
    for (;;) {
      // Empty lines before a request line are skipped.
      size_t skip = 0;
      std::string_view b = Buffered();
      while (scan == 0 && skip < b.size() && (b[skip] == '\r' || b[skip] == '\n')) skip++;
      Consume(skip);
      head_len = FindHeadEnd(Buffered(), &scan);
      if (head_len > 0) break;
      if (Buffered().size() > opt.max_head_bytes) {
        SendErrorAndClose(431);
        return;
      }
      if (Fill(head_deadline) != ReadResult::kData) return;
    }
    if (head_len > opt.max_head_bytes) {
      SendErrorAndClose(431);
      return;
    }

    Request req;
    BodyFraming body;
    ParseResult parsed = ParseRequestHead(Buffered().substr(0, head_len), &req, &body);
    Consume(head_len);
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
        body.length - std::min<uint64_t>(body.length, Buffered().size()) > kMaxDiscard) {
      close = true;
    }

    Writer w(this);
    Route(req, w);
    if (w.hijacked()) return;
    if (w.sent_header().HasToken("Connection", "close")) close = true;
    if (!SendReply(req, w, close)) return;
    if (close) {
      CloseGracefully();
      return;
    }
    if (!DiscardBody(body)) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(ServerOptions options)
    : state_(std::make_shared<State>(options)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Server::~Server() = default;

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
  state_->shut_down.store(true);
  if (wake_.valid()) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;
  }
}

Error Server::Serve() {
  if (!listener_.valid()) return Error::New("http: Serve called before a successful Listen");
  const Error closed = Error::New("http: server shut down");
  // Without the eventfd, Shutdown is noticed by polling.
  const int idle_poll = wake_.valid() ? -1 : 100;
  std::chrono::milliseconds backoff{0};
  bool accept_logged = false;
  bool thread_logged = false;
  for (;;) {
    if (state_->shut_down.load()) return closed;
    if (backoff.count() > 0) {
      // Back off without looking at the listener, which stays readable while the cause lasts.
      pollfd pfd{wake_.get(), POLLIN, 0};
      ::poll(&pfd, wake_.valid() ? 1 : 0, static_cast<int>(backoff.count()));
    } else {
      pollfd pfds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int rc = ::poll(pfds, wake_.valid() ? 2 : 1, idle_poll);
      if (rc < 0 && errno != EINTR) return Error::New(ErrnoText("poll", errno));
      if (rc <= 0) continue;
    }
    if (state_->shut_down.load()) return closed;

    int s = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      int err = errno;
      switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          // Nothing pending (any more): the episode, if one ran, is over.
          backoff = std::chrono::milliseconds(0);
          continue;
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
          backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
          if (!accept_logged) {
            TOLVANE_LOG("http: accept failed: %s; retrying with back-off", std::strerror(err));
            accept_logged = true;
          }
          continue;
        default:
          return Error::New(ErrnoText("accept", err));
      }
    }
    auto start = Clock::now();
    accept_logged = false;
    UniqueFd conn(s);
    int one = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto fd = std::make_shared<UniqueFd>(std::move(conn));
    Error started = sync::StartDetached(
        [state = state_, fd, start] {
          Conn c(state, std::move(*fd), start);
          c.Serve();
        },
        state_->options.stack_size);
    if (!started.ok()) {
      // The closure and with it the connection are gone; slow down like for accept failures.
      fd->Reset();
      backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
      if (!thread_logged) {
        TOLVANE_LOG("http: cannot start connection thread: %s", started.text().c_str());
        thread_logged = true;
      }
      continue;
    }
    thread_logged = false;
    backoff = std::chrono::milliseconds(0);
  }
}

}  // namespace tolvane::http
