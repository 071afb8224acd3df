#include "internal/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log.h"
#include "internal/sync/thread.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests is bounded by this, far above what any step needs.
constexpr auto kWait = 20s;

struct Reply {
  int status = 0;
  std::string status_line;
  Header header;
  std::string body;
};

// A raw TCP client over loopback.
class RawClient {
 public:
  explicit RawClient(int port, int family = AF_INET) {
    fd_.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(port));
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    } else {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(static_cast<uint16_t>(port));
      sin6.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
    }
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one reply; its body by Content-Length (none for a HEAD request).
  ::testing::AssertionResult ReadReply(Reply* r, bool head_request = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return ::testing::AssertionFailure() << "no reply head; got: " << buf_;
    }
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    r->status_line = head.substr(0, pos);
    if (r->status_line.size() < 12 || r->status_line.compare(0, 9, "HTTP/1.1 ") != 0) {
      return ::testing::AssertionFailure() << "bad status line: " << r->status_line;
    }
    r->status = std::stoi(r->status_line.substr(9, 3));
    r->header = Header();
    for (pos += 2; pos < head.size();) {
      size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      size_t colon = line.find(": ");
      if (colon == std::string::npos) return ::testing::AssertionFailure() << "bad field " << line;
      r->header.Add(line.substr(0, colon), line.substr(colon + 2));
      pos = eol + 2;
    }
    size_t length = 0;
    if (r->header.Has("Content-Length") && !head_request) {
      length = std::stoul(std::string(r->header.Get("Content-Length")));
    }
    while (buf_.size() < length) {
      if (!Fill()) return ::testing::AssertionFailure() << "short body";
    }
    r->body = buf_.substr(0, length);
    buf_.erase(0, length);
    return ::testing::AssertionSuccess();
  }

  // True when the server closes (EOF or reset) without sending anything more.
  ::testing::AssertionResult ExpectClosed() {
    while (Fill()) {
    }
    if (!eof_) return ::testing::AssertionFailure() << "still open after the wait";
    if (!buf_.empty()) return ::testing::AssertionFailure() << "unexpected bytes: " << buf_;
    return ::testing::AssertionSuccess();
  }

  // Reads until `text` has arrived; returns what came before it and drops both.
  std::string ReadUntil(std::string_view text) {
    size_t at;
    while ((at = buf_.find(text)) == std::string::npos) {
      if (!Fill()) return "<missing " + std::string(text) + "; got " + buf_ + ">";
    }
    std::string before = buf_.substr(0, at);
    buf_.erase(0, at + text.size());
    return before;
  }

 private:
  // Reads more; false on EOF, reset or after kWait.
  bool Fill() {
    pollfd pfd{fd_.get(), POLLIN, 0};
    int ms = static_cast<int>(std::chrono::milliseconds(kWait).count());
    if (::poll(&pfd, 1, ms) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// Collects log lines for a test.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }

  bool WaitFor(std::string_view text) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return CountLocked(text) > 0; });
  }
  size_t Count(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(text);
  }

 private:
  size_t CountLocked(std::string_view text) {
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A Server on 127.0.0.1 with its accept loop on a thread of its own. Routes: "/echo" answers
// "<method> <path> host=<host> query=<raw_query>".
class TestServer {
 public:
  explicit TestServer(ServerOptions options = {}) : server_(options) {
    server_.Handle("/echo", [](ResponseWriter& w, const Request& r) {
      w.header().Set("Content-Type", "text/plain");
      w.Write(r.method + " " + r.path + " host=" + r.host + " query=" + r.raw_query);
    });
  }
  ~TestServer() { Stop(); }

  void Start(std::string_view addr = "127.0.0.1:0") {
    Error err = server_.Listen(addr);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(serve_thread_.Start([this] { serve_result_ = server_.Serve(); }).ok());
  }
  void Stop() {
    server_.Shutdown();
    serve_thread_.Join();
  }

  Server& server() { return server_; }
  int port() const { return server_.Port(); }
  const Error& serve_result() const { return serve_result_; }

 private:
  Server server_;
  Error serve_result_;
  sync::Thread serve_thread_;
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

bool HaveIPv6Loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
}

TEST(ListenTest, AcceptsUsualAddresses) {
  struct Case {
    const char* addr;
    int connect_family;  // how to reach it over loopback
    bool needs_ipv6;
  } cases[] = {
      {"127.0.0.1:0", AF_INET, false}, {"0.0.0.0:0", AF_INET, false},
      {"localhost:0", AF_INET, false}, {":0", AF_INET, false},
      {"[::1]:0", AF_INET6, true},     {"[::]:0", AF_INET6, true},
      {"[::]:0", AF_INET, true},  // dual-stack
  };
  bool v6 = HaveIPv6Loopback();
  for (const Case& c : cases) {
    if (c.needs_ipv6 && !v6) continue;
    Server s;
    Error err = s.Listen(c.addr);
    ASSERT_TRUE(err.ok()) << c.addr << ": " << err.text();
    EXPECT_GT(s.Port(), 0) << c.addr;
    RawClient client(s.Port(), c.connect_family);
    EXPECT_TRUE(client.connected()) << c.addr;
  }
}

TEST(ListenTest, RefusesBadAddressesWithAReason) {
  struct Case {
    const char* addr;
    const char* reason;
  } cases[] = {
      {":::8443", "too many colons in address"},
      {"::", "too many colons in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1", "missing ']' in address"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:99999999999999999999", "invalid port"},
      {"127.0.0.1:-1", "invalid port"},
      {"127.0.0.1:http", "invalid port"},
      {"[::1x]:0", "invalid IP address"},
      {"192.0.2.1:0", "Cannot assign requested address"},  // not a local address
  };
  for (const Case& c : cases) {
    Server s;
    Error err = s.Listen(c.addr);
    ASSERT_FALSE(err.ok()) << c.addr;
    EXPECT_EQ(err.text().rfind("listen tcp " + std::string(c.addr) + ": ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
  }
}

TEST(ListenTest, AddressInUse) {
  Server first;
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  Server second;
  Error err = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("Address already in use"), std::string::npos) << err.text();
}

TEST(ServerTest, RoutesByExactCleanPath) {
  TestServer ts;
  ts.server().Handle("/health", [](ResponseWriter& w, const Request&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{\"status\":\"ok\"}\n");
  });
  ts.Start();

  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {Get("/health"), 200, "{\"status\":\"ok\"}\n", ""},
      {"DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n", 200, "{\"status\":\"ok\"}\n", ""},
      {Get("/echo?a=1"), 200, "GET /echo host=test query=a=1", ""},
      {Get("/ech%6F"), 200, "GET /echo host=test query=", ""},
      {"BREW /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, "BREW /echo host=x query=", ""},
      {"GET http://abs.example/echo?q HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "GET /echo host=abs.example query=q", ""},
      {Get("/health/"), 404, "404 page not found\n", ""},
      {Get("/Health"), 404, "404 page not found\n", ""},
      {Get("/"), 404, "404 page not found\n", ""},
      {Get("/./health?x=1&y"), 307, "", "/health?x=1&y"},
      {Get("//ws"), 307, "", "/ws"},
      {Get("/a/../ws/"), 307, "", "/ws/"},
      {Get("/nothing/..?"), 307, "", "/"},
      {Get("/a%20b/../c%20d/./"), 307, "", "/c%20d/"},
      {"POST //echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 307, "", "/echo"},
  };
  for (const Case& c : cases) {
    RawClient client(ts.port());
    client.Send(c.request);
    Reply r;
    ASSERT_TRUE(client.ReadReply(&r)) << c.request;
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.request;
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(c.body.size())) << c.request;
    EXPECT_TRUE(
        std::regex_match(std::string(r.header.Get("Date")),
                         std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                    "[A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << r.header.Get("Date");
    if (c.status == 404) {
      EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 307) {
      EXPECT_EQ(r.status_line, "HTTP/1.1 307 Temporary Redirect");
    }
    EXPECT_FALSE(r.header.Has("Connection")) << c.request;
  }
}

TEST(ServerTest, KeepAliveAndPipelining) {
  TestServer ts;
  ts.Start();
  RawClient client(ts.port());
  // Two requests one after the other on one connection.
  for (int i = 0; i < 2; i++) {
    client.Send(Get("/echo?n=" + std::to_string(i)));
    Reply r;
    ASSERT_TRUE(client.ReadReply(&r));
    EXPECT_EQ(r.body, "GET /echo host=test query=n=" + std::to_string(i));
  }
  // Then, in one write: a HEAD, a request with a Content-Length body, one with a chunked body
  // and trailers, one with bare LF line ends and empty lines before it. The bodies are skipped
  // and every reply comes in order.
  client.Send(
      "HEAD /echo HTTP/1.1\r\nHost: test\r\n\r\n"
      "POST /echo?cl HTTP/1.1\r\nHost: test\r\nContent-Length: 11\r\n\r\nGET /x HTTP"
      "PUT /echo?chunked HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\nGET \r\n10\r\n/nope HTTP/1.1\r\n\r\n0\r\nTrailer: x\r\n\r\n"
      "\r\n\nGET /echo?lf HTTP/1.1\nHost: test\n\n");
  Reply r;
  ASSERT_TRUE(client.ReadReply(&r, /*head_request=*/true));
  EXPECT_EQ(r.status, 200);
  // The length of what the handler wrote, without the body itself.
  EXPECT_EQ(r.header.Get("Content-Length"),
            std::to_string(std::string_view("HEAD /echo host=test query=").size()));
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "POST /echo host=test query=cl");
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "PUT /echo host=test query=chunked");
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "GET /echo host=test query=lf");

  // A body that arrives after the reply, in pieces, is skipped too.
  client.Send("POST /echo?late HTTP/1.1\r\nHost: test\r\nContent-Length: 6\r\n\r\n");
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "POST /echo host=test query=late");
  client.Send("abc");
  client.Send("def");
  client.Send(Get("/echo?after"));
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "GET /echo host=test query=after");
}

TEST(ServerTest, ConnectionCloseAndHttp10) {
  TestServer ts;
  ts.Start();
  struct Case {
    std::string request;
    bool stays_open;
    std::string connection;  // the reply's Connection field
  } cases[] = {
      {Get("/echo", "Connection: close\r\n"), false, "close"},
      {Get("/echo", "Connection: keep-alive, CLOSE\r\n"), false, "close"},
      {Get("/nowhere", "Connection: close\r\n"), false, "close"},
      {"GET /echo HTTP/1.0\r\n\r\n", false, "close"},
      {"GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, "keep-alive"},
      // A body too long to skip, and one the client may hold back for "100 Continue".
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", false, "close"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false,
       "close"},
  };
  for (const Case& c : cases) {
    RawClient client(ts.port());
    client.Send(c.request);
    Reply r;
    ASSERT_TRUE(client.ReadReply(&r)) << c.request;
    EXPECT_EQ(r.status_line.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(r.header.Get("Connection"), c.connection) << c.request;
    if (c.stays_open) {
      client.Send(c.request);
      ASSERT_TRUE(client.ReadReply(&r)) << c.request;
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_TRUE(client.ExpectClosed()) << c.request;
    }
  }
}

TEST(ServerTest, HandlerAskingToCloseClosesTheConnection) {
  TestServer ts;
  ts.server().Handle("/bye", [](ResponseWriter& w, const Request&) {
    w.header().Set("Connection", "close");
    w.Write("bye");
  });
  ts.Start();
  RawClient client(ts.port());
  client.Send(Get("/bye"));
  Reply r;
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(r.header.Values("Connection"), std::vector<std::string_view>{"close"});
  EXPECT_TRUE(client.ExpectClosed());
}

TEST(ServerTest, MalformedRequestsGetAnErrorAndAreClosed) {
  TestServer ts;
  ts.Start();
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {Get("/echo", "Content-Length: 1x\r\n"), "HTTP/1.1 400 Bad Request"},
      {Get("/echo", "Content-Length: 1\r\nContent-Length: 2\r\n"), "HTTP/1.1 400 Bad Request"},
      {Get("/echo", "X: 1\r\n continued\r\n"), "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/3.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      // Bytes after the bad head do not turn the reply into a reset.
      {"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + std::string(100000, 'x'),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    RawClient client(ts.port());
    client.Send(c.request);
    Reply r;
    ASSERT_TRUE(client.ReadReply(&r)) << c.request.substr(0, 80);
    EXPECT_EQ(r.status_line, c.status_line) << c.request.substr(0, 80);
    EXPECT_EQ(r.body, r.status_line.substr(9) + "\n");
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_TRUE(client.ExpectClosed()) << c.request.substr(0, 80);
  }
}

TEST(ServerTest, OversizedHeadGets431) {
  ServerOptions opt;
  opt.max_head_bytes = 4096;
  TestServer ts(opt);
  ts.Start();
  // One head complete but too large, one that never ends.
  for (std::string request : {Get("/echo", "X: " + std::string(5000, 'a') + "\r\n"),
                              Get("/echo").substr(0, 20) + std::string(20000, 'b')}) {
    RawClient client(ts.port());
    client.Send(request);
    Reply r;
    ASSERT_TRUE(client.ReadReply(&r));
    EXPECT_EQ(r.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_TRUE(client.ExpectClosed());
  }
  // A head just within the limit passes.
  std::string fits = Get("/echo", "X: \r\n");
  fits.insert(fits.size() - 4, std::string(4096 - fits.size(), 'c'));
  ASSERT_EQ(fits.size(), 4096u);
  RawClient client(ts.port());
  client.Send(fits);
  Reply r;
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.status, 200);
}

TEST(ServerTest, HeadTimeOutClosesWithoutReply) {
  ServerOptions opt;
  opt.head_timeout = 200ms;
  TestServer ts(opt);
  ts.Start();
  RawClient silent(ts.port());
  RawClient partial(ts.port());
  partial.Send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(silent.ExpectClosed());
  EXPECT_TRUE(partial.ExpectClosed());
}

TEST(ServerTest, IdleTimeOutClosesAKeptAliveConnection) {
  ServerOptions opt;
  opt.idle_timeout = 200ms;
  TestServer ts(opt);
  ts.Start();
  RawClient client(ts.port());
  client.Send(Get("/echo"));
  Reply r;
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(client.ExpectClosed());
}

TEST(ServerTest, HijackHandsOverTheSocketAndBufferedBytes) {
  TestServer ts;
  ts.server().Handle("/late", [](ResponseWriter& w, const Request&) {
    w.Write("started ");
    UniqueFd fd;
    std::string buffered;
    Error err = w.Hijack(&fd, &buffered);
    w.Write(err.ok() ? "hijacked" : err.text());
  });
  ts.server().Handle("/hijack", [](ResponseWriter& w, const Request&) {
    UniqueFd fd;
    std::string buffered;
    Error err = w.Hijack(&fd, &buffered);
    if (!err.ok()) return;
    UniqueFd again;
    std::string again_buffered;
    Error second = w.Hijack(&again, &again_buffered);
    int flags = ::fcntl(fd.get(), F_GETFL);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ::getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    std::string out = "buffered=" + buffered +
                      "|blocking=" + ((flags & O_NONBLOCK) ? "no" : "yes") +
                      "|nodelay=" + (nodelay ? "yes" : "no") + "|second=" + second.text() + "\n";
    ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    // The handler owns the socket now, still non-blocking: wait for the peer, then read.
    struct pollfd pfd = {fd.get(), POLLIN, 0};
    ::poll(&pfd, 1, 10000);
    char c[64];
    ssize_t n = ::recv(fd.get(), c, sizeof c, 0);
    std::string echo = "echo:" + std::string(c, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    ::send(fd.get(), echo.data(), echo.size(), MSG_NOSIGNAL);
  });
  ts.Start();

  RawClient client(ts.port());
  client.Send(Get("/hijack", "Upgrade: x\r\n") + "EXTRA");
  EXPECT_EQ(client.ReadUntil("\n"),
            "buffered=EXTRA|blocking=no|nodelay=yes|second=http: connection already hijacked");
  client.Send("ping");
  EXPECT_EQ(client.ReadUntil("\n"), "echo:ping");
  EXPECT_TRUE(client.ExpectClosed());  // the handler's UniqueFd closed it; no reply follows

  RawClient late(ts.port());
  late.Send(Get("/late"));
  Reply r;
  ASSERT_TRUE(late.ReadReply(&r));
  EXPECT_EQ(r.body, "started http: reply already started");
}

TEST(ServerTest, ShutdownMakesServeReturn) {
  {
    TestServer ts;
    ts.Start();
    RawClient client(ts.port());
    client.Send(Get("/echo"));
    Reply r;
    ASSERT_TRUE(client.ReadReply(&r));
    ts.Stop();
    EXPECT_FALSE(ts.serve_result().ok());
  }
  {
    // Shutdown before Serve: Serve returns at once.
    Server s;
    ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
    s.Shutdown();
    EXPECT_FALSE(s.Serve().ok());
  }
  // Serve without Listen.
  Server s;
  EXPECT_FALSE(s.Serve().ok());
}

TEST(ServerTest, ConnectionsOutliveTheServer) {
  auto ts = std::make_unique<TestServer>();
  ts->Start();
  RawClient client(ts->port());
  client.Send(Get("/echo?1"));
  Reply r;
  ASSERT_TRUE(client.ReadReply(&r));
  ts.reset();  // shut down and destroyed while the connection is open
  client.Send(Get("/echo?2"));
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "GET /echo host=test query=2");
}

TEST(ServerTest, ConnectionThreadThatCannotStartIsClosedAndLoggedOnce) {
  LogCapture logs;
  ServerOptions opt;
  opt.stack_size = size_t{1} << 52;  // no system can map this stack
  TestServer ts(opt);
  ts.Start();
  for (int i = 0; i < 2; i++) {
    RawClient client(ts.port());
    client.Send(Get("/echo"));
    EXPECT_TRUE(client.ExpectClosed());
  }
  EXPECT_TRUE(logs.WaitFor("http: cannot start connection thread: "));
  EXPECT_EQ(logs.Count("http: cannot start connection thread: "), 1u);
}

// Runs out of descriptors so that accept fails with EMFILE, then frees them: the server logs
// one back-off line and then serves the waiting connection.
TEST(ServerTest, AcceptBacksOffWhileOutOfDescriptorsAndRecovers) {
  LogCapture logs;
  TestServer ts;
  ts.Start();

  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Lower the limit close to what is open, then take every descriptor that is left.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> hogs;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    hogs.emplace_back(fd);
  }
  hogs.pop_back();  // room for the client's socket only
  RawClient client(ts.port());
  ASSERT_TRUE(client.connected());
  bool logged = logs.WaitFor("http: accept failed: ");
  hogs.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(logged);

  client.Send(Get("/echo?recovered"));
  Reply r;
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "GET /echo host=test query=recovered");
  EXPECT_EQ(logs.Count("http: accept failed: "), 1u);
}

}  // namespace
}  // namespace tolvane::http
