// The HTTP server's front: routes, the listening socket, and accepting on every loop of the
// group (each loop's Acceptor takes a batch per wake-up, backs off while descriptors or memory
// run short, and deals the connections to the loops in turn); Serve and Shutdown. What an
// accepted connection does is in server_conn.cpp and reply.cpp.
#include "internal/http/server.h"

#include <cxxabi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "internal/http/listen.h"
#include "internal/http/server_conn.h"
#include "internal/log/log.h"

namespace tolvane::http {

namespace {

constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
// Connections accepted per wake-up of one loop, so that a burst spreads over the loops.
constexpr int kAcceptBatch = 64;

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
          Error err = ServerConn::Start(state, &c, target, start);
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
    Error started = ServerConn::Start(server_->state_, &conn, loop_, start);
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

void Server::Handle(std::string path, RequestHandler handler) {
  auto h = std::make_shared<const RequestHandler>(std::move(handler));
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
    loops_.RunOnEach([this](loop::Loop& l) { acceptors_[l.Index()]->Start(); });
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return shut_down_ || failed_; });
      result = failed_ ? failure_ : closed;
    }
    // From here on no loop touches the listener or this Server.
    loops_.RunOnEach([this](loop::Loop& l) { acceptors_[l.Index()]->Stop(); });
    acceptors_.clear();
  }
  std::lock_guard<std::mutex> lock(mu_);
  serving_ = false;
  cv_.notify_all();
  return result;
}

}  // namespace tolvane::http
