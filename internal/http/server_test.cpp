#include "internal/http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log.h"
#include "internal/loop/loop.h"
#include "tests/support/log_line.h"
#include "tests/support/ws_client.h"

// The bytes held by operator new in this test binary, now and at their peak, so that a test
// can see what serving one request costs at most.
namespace {
std::atomic<size_t> g_live_bytes{0};
std::atomic<size_t> g_peak_bytes{0};
// The bytes taken minus the bytes given back by threads marked as server loops.
std::atomic<int64_t> g_loop_bytes{0};
thread_local bool t_counted_loop = false;
// The number of allocations the calling thread has still to fail.
thread_local int t_fail_allocs = 0;

void* CountedAlloc(size_t n) {
  if (t_fail_allocs > 0) {
    t_fail_allocs--;
    return nullptr;
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  size_t size = malloc_usable_size(p);
  size_t live = g_live_bytes.fetch_add(size) + size;
  size_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  if (t_counted_loop) g_loop_bytes.fetch_add(static_cast<int64_t>(size));
  return p;
}

void CountedDelete(void* p) {
  if (p == nullptr) return;
  size_t size = malloc_usable_size(p);
  g_live_bytes.fetch_sub(size);
  if (t_counted_loop) g_loop_bytes.fetch_sub(static_cast<int64_t>(size));
  std::free(p);
}

void* CountedNew(size_t n) {
  void* p = CountedAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

// Every form that takes memory from, or gives it back to, the same counted heap (no block may
// be taken by one allocator and given back to another).
void* operator new(size_t n) { return CountedNew(n); }
void* operator new[](size_t n) { return CountedNew(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
void operator delete(void* p, size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, size_t) noexcept { CountedDelete(p); }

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

// The shared raw client (tests/support) as these tests use it: failures as assertion results,
// the reply in this layer's own Header, every wait kWait long.
class RawClient {
 public:
  // `rcvbuf`: a receive buffer size to set before connecting (0: the system's).
  explicit RawClient(int port, int family = AF_INET, int rcvbuf = 0)
      : client_(testing::RawClient::Connect(family == AF_INET6 ? "::1" : "127.0.0.1", port, kWait,
                                            rcvbuf)) {}

  bool connected() const { return client_ != nullptr; }

  void Send(std::string_view data) {
    ASSERT_TRUE(connected());
    ASSERT_TRUE(client_->SendRaw(data, kWait)) << std::strerror(errno);
  }

  // Sends each byte in a segment of its own (TCP_NODELAY is on).
  void SendByteByByte(std::string_view data) {
    for (size_t i = 0; i < data.size(); i++) Send(data.substr(i, 1));
  }

  // Reads one reply; its body by Content-Length (none for a HEAD request). Every header line
  // must be "Name: value".
  ::testing::AssertionResult ReadReply(Reply* r, bool head_request = false) {
    if (!connected()) return ::testing::AssertionFailure() << "not connected";
    std::optional<testing::HttpResponse> got = client_->ReadHttpResponse(kWait, head_request);
    if (!got) return ::testing::AssertionFailure() << "no whole reply";
    std::string_view head = got->head;
    size_t eol = head.find("\r\n");
    r->status_line = std::string(head.substr(0, eol));
    if (r->status_line.size() < 12 || r->status_line.compare(0, 9, "HTTP/1.1 ") != 0) {
      return ::testing::AssertionFailure() << "bad status line: " << r->status_line;
    }
    r->status = got->status;
    r->header = Header();
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(": ");
      if (colon == std::string_view::npos) {
        return ::testing::AssertionFailure() << "bad field " << line;
      }
      r->header.Add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    r->body = std::move(got->body);
    return ::testing::AssertionSuccess();
  }

  // True when the server closes (EOF or reset) without sending anything more.
  ::testing::AssertionResult ExpectClosed() {
    if (!connected()) return ::testing::AssertionFailure() << "not connected";
    std::optional<std::string> rest = client_->ReadToEof(kWait);
    if (!rest) return ::testing::AssertionFailure() << "still open after the wait";
    if (!rest->empty()) return ::testing::AssertionFailure() << "unexpected bytes: " << *rest;
    return ::testing::AssertionSuccess();
  }

  // Reads until `text` has arrived; returns what came before it and drops both.
  std::string ReadUntil(std::string_view text) {
    std::optional<std::string> before;
    if (connected()) before = client_->ReadUntil(text, kWait);
    if (!before) return "<missing " + std::string(text) + ">";
    return *before;
  }

 private:
  std::unique_ptr<testing::RawClient> client_;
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

// Event loops for a test's servers: a few, so that accepting on several loops is exercised.
std::shared_ptr<loop::LoopGroup> StartLoops(size_t n = 4) {
  std::unique_ptr<loop::LoopGroup> g;
  Error err = loop::LoopGroup::Start(n, &g);
  EXPECT_TRUE(err.ok()) << err.text();
  return std::shared_ptr<loop::LoopGroup>(std::move(g));
}

// A Server on 127.0.0.1 over loops of its own (or given ones, which may outlive it), with
// Serve on a thread of its own. Routes: "/echo" answers
// "<method> <path> host=<host> query=<raw_query>".
class TestServer {
 public:
  explicit TestServer(ServerOptions options = {},
                      std::shared_ptr<loop::LoopGroup> loops = StartLoops())
      : loops_(std::move(loops)), server_(*loops_, options) {
    server_.Handle("/echo", [](ResponseWriter& w, const Request& r) {
      w.header().Set("Content-Type", "text/plain");
      w.Write(std::string(r.method) + " " + r.path + " host=" + std::string(r.host) +
              " query=" + std::string(r.raw_query));
    });
  }
  ~TestServer() { Stop(); }

  void Start(std::string_view addr = "127.0.0.1:0") {
    Error err = server_.Listen(addr);
    ASSERT_TRUE(err.ok()) << err.text();
    serve_thread_ = std::thread([this] { serve_result_ = server_.Serve(); });
  }
  void Stop() {
    server_.Shutdown();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  Server& server() { return server_; }
  loop::LoopGroup& loops() { return *loops_; }
  int port() const { return server_.Port(); }
  const Error& serve_result() const { return serve_result_; }

 private:
  std::shared_ptr<loop::LoopGroup> loops_;
  Server server_;
  Error serve_result_;
  std::thread serve_thread_;
};

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool IsHttpDate(std::string_view d) {
  constexpr std::string_view kDays = "Mon Tue Wed Thu Fri Sat Sun";
  constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  auto one_of = [](std::string_view names, std::string_view name) {
    size_t at = names.find(name);
    return name.size() == 3 && at != std::string_view::npos && at % 4 == 0;
  };
  return d.size() == 29 && one_of(kDays, d.substr(0, 3)) && one_of(kMonths, d.substr(8, 3)) &&
         tolvane::testing::MatchesShape(d.substr(3, 5), ", dd ") &&
         tolvane::testing::MatchesShape(d.substr(11), " dddd dd:dd:dd GMT");
}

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
  auto loops = StartLoops(1);
  for (const Case& c : cases) {
    if (c.needs_ipv6 && !v6) continue;
    Server s(*loops);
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
  auto loops = StartLoops(1);
  for (const Case& c : cases) {
    Server s(*loops);
    Error err = s.Listen(c.addr);
    ASSERT_FALSE(err.ok()) << c.addr;
    EXPECT_EQ(err.text().rfind("listen tcp " + std::string(c.addr) + ": ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
  }
}

TEST(ListenTest, AddressInUse) {
  auto loops = StartLoops(1);
  Server first(*loops);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  Server second(*loops);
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
    EXPECT_TRUE(IsHttpDate(r.header.Get("Date"))) << r.header.Get("Date");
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

// Many requests pipelined in one write are answered in order, a few per turn of the loop:
// work posted to the loop meanwhile runs before the last of them is served.
TEST(ServerTest, PipelinedRequestsAreServedAFewPerTurn) {
  TestServer ts;
  std::atomic<bool> posted_ran{false};
  std::atomic<int> served{0}, first_after_posted{-1};
  ts.server().Handle("/turn", [&](ResponseWriter& w, const Request&) {
    const int i = served++;
    if (i == 0) (void)loop::Loop::Current()->Post([&] { posted_ran.store(true); });
    if (first_after_posted.load() < 0 && posted_ran.load()) first_after_posted.store(i);
    w.Write(std::to_string(i));
  });
  ts.Start();
  RawClient client(ts.port());
  constexpr int kRequests = 200;
  std::string burst;
  for (int i = 0; i < kRequests; i++) burst += Get("/turn");
  client.Send(burst);
  for (int i = 0; i < kRequests; i++) {
    Reply r;
    ASSERT_TRUE(client.ReadReply(&r)) << i;
    EXPECT_EQ(r.body, std::to_string(i));
  }
  EXPECT_GT(first_after_posted.load(), 0);
  EXPECT_LT(first_after_posted.load(), kRequests);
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
  // Then a HEAD, a request with a Content-Length body, one with a chunked body and trailers,
  // one with bare LF line ends and empty lines before it: in one write, and then one byte per
  // write, so that heads, bodies and chunk lines are split at every place. The bodies are
  // skipped and every reply comes in order.
  const std::string burst =
      "HEAD /echo HTTP/1.1\r\nHost: test\r\n\r\n"
      "POST /echo?cl HTTP/1.1\r\nHost: test\r\nContent-Length: 11\r\n\r\nGET /x HTTP"
      "PUT /echo?chunked HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\nGET \r\n10\r\n/nope HTTP/1.1\r\n\r\n0\r\nTrailer: x\r\n\r\n"
      "\r\n\nGET /echo?lf HTTP/1.1\nHost: test\n\n";
  Reply r;
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "one byte per write" : "one write");
    if (bytewise) {
      client.SendByteByByte(burst);
    } else {
      client.Send(burst);
    }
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
  }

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

// A request head is parsed in place: serving one costs at most about twice the head's size in
// memory, whatever its shape, up to the 1 MiB limit (one long field, or many short ones, which
// run into the bound on fields).
TEST(ServerTest, HeadPeakMemoryIsAtMostTwiceItsSize) {
  TestServer ts;
  ts.Start();
  constexpr size_t kSize = 960 << 10;
  std::string short_lines = Get("/echo");
  short_lines.resize(short_lines.size() - 2);
  while (short_lines.size() < kSize) short_lines += "a:b\r\n";
  short_lines += "\r\n";
  std::string long_value = Get("/echo", "X-Long: " + std::string(kSize, 'v') + "\r\n");
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // The refused head comes last: its connection's memory is given back after the reply, while
  // a later case would be measuring.
  const Case cases[] = {
      {"one long field", long_value, 200},
      {"many short fields", short_lines, 431},
  };
  std::vector<std::unique_ptr<RawClient>> clients;  // kept open, so nothing is given back
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clients.push_back(std::make_unique<RawClient>(ts.port()));
    RawClient& client = *clients.back();
    ASSERT_TRUE(client.connected());
    const size_t before = g_live_bytes.load();
    g_peak_bytes.store(before);
    client.Send(c.head);
    Reply r;
    ASSERT_TRUE(client.ReadReply(&r));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // Once a second request is answered, the first one's request is gone.
      client.Send(Get("/echo"));
      ASSERT_TRUE(client.ReadReply(&r));
    }
    const size_t peak = g_peak_bytes.load() - before;
    EXPECT_LE(peak, 2 * c.head.size())
        << "peak " << peak << " bytes for a head of " << c.head.size();
  }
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

// The owner of a hijacked socket on the loop that served it: writes a line describing the
// socket once its timer fires, then answers the first bytes it reads with "echo:<bytes>" and
// closes.
class HijackedEcho final : public loop::Handler {
 public:
  HijackedEcho(UniqueFd fd, std::string info) : fd_(std::move(fd)), info_(std::move(info)) {}

  // On the loop's thread: registering fails if the HTTP layer still had the socket.
  void Start(loop::Loop* loop, loop::Clock::duration delay) {
    loop_ = loop;
    Error err = loop->Add(fd_.get(), EPOLLIN, this);
    if (!err.ok()) info_ += "|add=" + err.text();
    timer_.SetCallback([this] {
      info_ += "\n";
      ::send(fd_.get(), info_.data(), info_.size(), MSG_NOSIGNAL);
      ready_ = true;
    });
    loop->Schedule(&timer_, loop::Clock::now() + delay);
  }
  void OnEvents(uint32_t) override {
    if (!ready_) return;  // level-triggered: read once the line is out
    char c[64];
    ssize_t n = ::recv(fd_.get(), c, sizeof c, 0);
    std::string echo = "echo:" + std::string(c, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    ::send(fd_.get(), echo.data(), echo.size(), MSG_NOSIGNAL);
    loop_->Remove(fd_.get());
    fd_.Reset();
    loop_->Defer([this] { delete this; });
  }

 private:
  UniqueFd fd_;
  std::string info_;
  loop::Loop* loop_ = nullptr;
  loop::Timer timer_;
  bool ready_ = false;
};

TEST(ServerTest, HijackHandsOverTheSocketAndBufferedBytes) {
  // The hijacked socket is used past every HTTP time limit: none of them may still run.
  ServerOptions opt;
  opt.head_timeout = opt.idle_timeout = opt.write_timeout = 50ms;
  TestServer ts(opt);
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
    std::string info = "buffered=" + buffered +
                       "|blocking=" + ((flags & O_NONBLOCK) ? "no" : "yes") +
                       "|nodelay=" + (nodelay ? "yes" : "no") + "|second=" + second.text() +
                       "|on loop=" + (loop::Loop::Current() != nullptr ? "yes" : "no");
    auto* owner = new HijackedEcho(std::move(fd), std::move(info));
    owner->Start(loop::Loop::Current(), 200ms);
  });
  ts.Start();

  RawClient client(ts.port());
  client.Send(Get("/hijack", "Upgrade: x\r\n") + "EXTRA");
  EXPECT_EQ(client.ReadUntil("\n"),
            "buffered=EXTRA|blocking=no|nodelay=yes|second=http: connection already "
            "hijacked|on loop=yes");
  client.Send("ping");
  EXPECT_EQ(client.ReadUntil("\n"), "echo:ping");
  EXPECT_TRUE(client.ExpectClosed());  // the new owner closed it; no reply follows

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
  auto loops = StartLoops(1);
  {
    // Shutdown before Serve: Serve returns at once.
    Server s(*loops);
    ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
    s.Shutdown();
    EXPECT_FALSE(s.Serve().ok());
  }
  // Serve without Listen.
  Server s(*loops);
  EXPECT_FALSE(s.Serve().ok());
}

TEST(ServerTest, ConnectionsOutliveTheServer) {
  auto loops = StartLoops();
  auto ts = std::make_unique<TestServer>(ServerOptions{}, loops);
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

// A connection the loop cannot take on (here: no memory for its record) is closed at once and
// logged once for the episode; once memory is back, connections are served again.
TEST(ServerTest, ConnectionThatCannotBeSetUpIsClosedAndLoggedOnce) {
  LogCapture logs;
  TestServer ts;
  ts.Start();
  for (int i = 0; i < 2; i++) {
    // The first allocation of whichever loop accepts fails: the connection's record.
    ts.loops().RunOnEach([](loop::Loop&) { t_fail_allocs = 1; });
    RawClient client(ts.port());
    client.Send(Get("/echo"));
    EXPECT_TRUE(client.ExpectClosed());
    ts.loops().RunOnEach([](loop::Loop&) { t_fail_allocs = 0; });
  }
  EXPECT_TRUE(logs.WaitFor("http: cannot set up connection: std::bad_alloc"));
  EXPECT_EQ(logs.Count("http: cannot set up connection: "), 1u);

  RawClient client(ts.port());
  client.Send(Get("/echo?recovered"));
  Reply r;
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "GET /echo host=test query=recovered");
}

// An exception in a handler (an allocation failure, or any other) closes that connection
// without a reply and logs one line with its text; the server goes on serving.
TEST(ServerTest, HandlerExceptionClosesOnlyThatConnection) {
  struct Case {
    std::function<void()> raise;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {[] { throw std::runtime_error("handler broke"); }, "handler broke"},
      {[] { throw 7; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    TestServer ts;
    ts.server().Handle("/throw", [&c](ResponseWriter&, const Request&) { c.raise(); });
    ts.Start();
    RawClient failing(ts.port());
    failing.Send(Get("/throw"));
    EXPECT_TRUE(failing.ExpectClosed());
    const std::string line = "[relay] connection failed: " + c.text;
    EXPECT_TRUE(logs.WaitFor(line));
    EXPECT_EQ(logs.Count("[relay] connection failed: "), 1u);

    RawClient next(ts.port());
    next.Send(Get("/echo?after"));
    Reply r;
    ASSERT_TRUE(next.ReadReply(&r));
    EXPECT_EQ(r.body, "GET /echo host=test query=after");
  }
}

// Runs out of descriptors so that accept fails with EMFILE, then frees them: the server logs
// one back-off line and then serves the waiting connection.
TEST(ServerTest, AcceptBacksOffWhileOutOfDescriptorsAndRecovers) {
  LogCapture logs;
  TestServer ts;
  ts.Start();
  // One request first, so that the server is accepting before descriptors run out (and the
  // sanitizers' type checks, which need descriptors the first time they meet a class, have
  // met the server's). Its connection stays open: closing it would free a descriptor at a
  // moment of the server's choosing.
  RawClient warm(ts.port());
  warm.Send(Get("/echo?warm"));
  Reply warm_reply;
  ASSERT_TRUE(warm.ReadReply(&warm_reply));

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

// A reply larger than the socket takes at once is sent as the peer reads it, and a request
// pipelined behind it is answered after it, in order.
TEST(ServerTest, LargeReplyIsSentAsThePeerReads) {
  TestServer ts;
  constexpr size_t kSize = 8 << 20;
  ts.server().Handle("/big", [](ResponseWriter& w, const Request&) {
    std::string body(kSize, 'x');
    for (size_t i = 0; i < kSize; i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    w.Write(body);
  });
  ts.Start();
  RawClient client(ts.port(), AF_INET, /*rcvbuf=*/16 << 10);
  client.Send(Get("/big") + Get("/echo?after"));
  Reply r;
  ASSERT_TRUE(client.ReadReply(&r));
  ASSERT_EQ(r.body.size(), kSize);
  for (size_t i = 0; i < kSize; i += 4096) {
    ASSERT_EQ(r.body[i], static_cast<char>('a' + (i / 4096) % 26)) << i;
  }
  ASSERT_TRUE(client.ReadReply(&r));
  EXPECT_EQ(r.body, "GET /echo host=test query=after");
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n;
}

// A peer that stops reading a reply is let go once the reply has made no progress for the
// write time limit.
TEST(ServerTest, ReplyThatMakesNoProgressIsClosed) {
  ServerOptions opt;
  opt.write_timeout = 200ms;
  TestServer ts(opt);
  constexpr size_t kSize = 64 << 20;  // far more than the kernel's buffers hold
  ts.server().Handle("/big",
                     [](ResponseWriter& w, const Request&) { w.Write(std::string(kSize, 'x')); });
  ts.Start();
  const size_t before = OpenDescriptors();
  RawClient client(ts.port(), AF_INET, /*rcvbuf=*/16 << 10);
  client.Send(Get("/big"));
  // The reply has started...
  EXPECT_EQ(client.ReadUntil("\r\n"), "HTTP/1.1 200 OK");
  // ...and the server lets the connection go: only the client's socket is left.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (OpenDescriptors() > before + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(OpenDescriptors(), before + 1);
}

// The threads of this process, from /proc/self/status.
int ThreadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
  }
  std::fclose(f);
  return n;
}

// Connections hold no thread: 2,000 kept-alive connections leave the process's thread count
// as it was, and each holds only its small record on the loops' heap.
TEST(ServerTest, IdleConnectionsHoldNoThread) {
  constexpr int kConns = 2000;
  rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2 * kConns + 256) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kConns + 256);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur < 2 * kConns + 256) GTEST_SKIP() << "open-file limit too low";
  }
  TestServer ts;
  ts.Start();
  ts.loops().RunOnEach([](loop::Loop&) { t_counted_loop = true; });
  const int threads = ThreadCount();
  ASSERT_GT(threads, 0);

  std::vector<std::unique_ptr<RawClient>> clients;
  int64_t half_bytes = 0;
  for (int i = 0; i < kConns; i++) {
    if (i == kConns / 2) half_bytes = g_loop_bytes.load();
    clients.push_back(std::make_unique<RawClient>(ts.port()));
    RawClient& c = *clients.back();
    ASSERT_TRUE(c.connected()) << i;
    c.Send(Get("/echo"));
    Reply r;
    ASSERT_TRUE(c.ReadReply(&r)) << i;
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_EQ(ThreadCount(), threads);
  const int64_t per_conn = (g_loop_bytes.load() - half_bytes) / (kConns - kConns / 2);
  std::printf("heap per idle keep-alive connection: %lld bytes\n",
              static_cast<long long>(per_conn));
  EXPECT_LE(per_conn, 512);

  // Every one of them is still served.
  for (auto& c : clients) {
    c->Send(Get("/echo?again"));
    Reply r;
    ASSERT_TRUE(c->ReadReply(&r));
    ASSERT_EQ(r.body, "GET /echo host=test query=again");
  }
  ts.loops().RunOnEach([](loop::Loop&) { t_counted_loop = false; });
}

}  // namespace
}  // namespace tolvane::http
