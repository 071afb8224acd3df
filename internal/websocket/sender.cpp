#include "internal/websocket/sender.h"

#include <errno.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/sync/thread.h"
#include "internal/websocket/websocket.h"

namespace tolvane::websocket {
namespace {

// How often the watchdog looks at the armed connections; the progress limit is enforced to
// within this much.
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
// How long every queue must have stayed empty before their memory is given back.
constexpr auto kTrimAfter = std::chrono::seconds(1);

#if defined(TOLVANE_SANITIZED)
constexpr size_t kSenderStack = sync::kDefaultStackSize;
#else
constexpr size_t kSenderStack = 128 << 10;
#endif

int WriterThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 2u, 8u));
}

}  // namespace

Sender& Sender::Get() {
  // Never destroyed: connections may be armed until the process ends.
  static Sender* sender = new Sender();
  return *sender;
}

Sender::Sender() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) std::abort();  // no way to send queued bytes
  for (int i = 0; i < WriterThreads(); ++i) {
    if (!sync::StartDetached([this] { WriterLoop(); }, kSenderStack).ok()) std::abort();
  }
  if (!sync::StartDetached([this] { WatchLoop(); }, kSenderStack).ok()) std::abort();
}

Error Sender::Arm(Conn* conn, int fd, bool first) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool was_empty = armed_.empty();
    armed_.insert_or_assign(conn, conn->shared_from_this());
    if (was_empty) cv_.notify_one();
  }
  return Watch(conn, fd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
}

Error Sender::Rearm(Conn* conn, int fd) { return Watch(conn, fd, EPOLL_CTL_MOD); }

// Asks epoll for one report when `fd` can take bytes, naming `conn`.
Error Sender::Watch(Conn* conn, int fd, int op) {
  struct epoll_event ev = {};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.ptr = conn;
  if (::epoll_ctl(epfd_, op, fd, &ev) == 0) return Error();
  return Error::New(ErrnoText("epoll_ctl", errno));
}

std::shared_ptr<Conn> Sender::Disarm(Conn* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = armed_.find(conn);
  if (it == armed_.end()) return nullptr;
  std::shared_ptr<Conn> held = std::move(it->second);
  armed_.erase(it);
  return held;
}

void Sender::WriterLoop() {
  struct epoll_event events[8];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 8, -1);
    for (int i = 0; i < n; ++i) {
      auto* key = static_cast<Conn*>(events[i].data.ptr);
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = armed_.find(key);
        if (it != armed_.end()) conn = it->second;
      }
      // A report for a connection no longer armed is stale: it was closed or failed meanwhile.
      if (conn) sync::RunCatching("send loop", [&] { conn->OnWritable(); });
    }
  }
}

void Sender::WatchLoop() {
  std::vector<std::shared_ptr<Conn>> armed;
  std::unique_lock<std::mutex> lock(mu_);
  bool drained = false;  // queues held bytes since memory was last given back
  for (;;) {
    if (armed_.empty()) {
      if (!drained) {
        cv_.wait(lock);
        continue;
      }
      // Once every queue has been empty for a while, the memory that queued bytes took from
      // the allocator's arenas goes back to the system: freed chunks scattered over many
      // threads' arenas would otherwise stay resident after the burst that needed them.
      if (cv_.wait_for(lock, kTrimAfter, [this] { return !armed_.empty(); })) continue;
      drained = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      continue;
    }
    drained = true;
    cv_.wait_for(lock, kWatchPeriod);
    try {
      armed.reserve(armed_.size());
      for (const auto& [key, conn] : armed_) armed.push_back(conn);
    } catch (const std::bad_alloc&) {
      // Try again at the next period, with what could be gathered.
    }
    lock.unlock();
    auto now = std::chrono::steady_clock::now();
    for (const auto& conn : armed) {
      sync::RunCatching("send watchdog", [&] { conn->CheckProgress(now); });
    }
    armed.clear();  // the last reference may go here, outside every lock
    lock.lock();
  }
}

}  // namespace tolvane::websocket
