// An HTTP connection's replies: the ResponseWriter a handler writes to and its hand-over of
// the socket (Hijack), exact-path routing, and the reply's head and send (Content-Length, Date,
// keep-alive), with what the socket does not take at once kept for the connection to finish.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/parse.h"
#include "internal/http/server_conn.h"

namespace tolvane::http {

namespace {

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

}  // namespace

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

// ---- the handler's writer

void ReplyWriter::WriteHeader(int status) {
  if (hijacked_ || status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sent_header_ = header_;
}

void ReplyWriter::Write(std::string_view body) {
  if (hijacked_) return;
  if (status_ == 0) WriteHeader(200);
  body_.append(body);
}

Error ReplyWriter::Hijack(UniqueFd* fd, std::string* buffered) {
  if (hijacked_) return Error::New("http: connection already hijacked");
  if (status_ != 0) return Error::New("http: reply already started");
  buffered->assign(rest_);
  conn_->HandOver(fd);
  hijacked_ = true;
  return Error();
}

// ---- routing and replies

void ServerConn::Route(const Request& req, ReplyWriter& w) {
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
    if (std::shared_ptr<const RequestHandler> h = state_->Find(req.path)) {
      (*h)(w, req);
      return;
    }
  }
  PlainTextError(w, "404 page not found", 404);
}

void ServerConn::SendReply(const Request& req, ReplyWriter& w, bool close) {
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

void ServerConn::SendErrorAndClose(int status) {
  ReplyWriter w(this, {});
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(StatusText(status));
  PlainTextError(w, text, status);
  Request req;
  body_kind_ = BodyFraming::kNone;
  SendReply(req, w, /*close=*/true);
}

}  // namespace tolvane::http
