// Conn: one server-side WebSocket connection on its event loop; this file holds its life
// (allocation, Start on a loop, the loop's events and wake-ups, Close), and what it counts
// against the memory budget. The other concerns have a file each: conn_read.cpp (reading and
// the control frames read), conn_write.cpp (the send queue, congestion, drain waiters),
// conn_watch.cpp (deadlines, the idle release, the progress and slow-consumer watch) and
// conn_delivery.cpp (what crosses loops: gathered small writes, handed-over large messages).

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "internal/log/log.h"
#include "internal/metrics/metrics.h"
#include "internal/websocket/conn_internal.h"

namespace tolvane::websocket {

using namespace conn_detail;

// Every loop is made with it.
const bool Conn::kLoopStateRegistered = loop::Context::RegisterLayer(loop::Context::kWebSocket, [] {
  return std::unique_ptr<loop::LayerState>(new (std::nothrow) Conn::LoopState());
});

Conn::LoopState* Conn::LoopState::Of(loop::Loop* l) {
  loop::Context& ctx = l->context();
  if (auto* s = static_cast<LoopState*>(ctx.Get(loop::Context::kWebSocket))) return s;
  std::unique_ptr<LoopState> s(new (std::nothrow) LoopState());
  if (s == nullptr) return nullptr;
  LoopState* p = s.get();
  ctx.Set(loop::Context::kWebSocket, std::move(s));
  return p;
}

bool Conn::PrepareLoop(loop::Loop& loop) { return LoopState::Of(&loop) != nullptr; }

std::shared_ptr<Conn> Conn::New(Error* err) {
  std::shared_ptr<Conn> c(new (std::nothrow) Conn());
  if (c == nullptr) {
    *err = Error::New(ErrorKind::kNoMemory, std::string(kNoMemoryText));
    return nullptr;
  }
  *err = Error();
  return c;
}

Error Conn::Attach(UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 ||
      ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)) {
    return Error::New(ErrorKind::kIO, ErrnoText("fcntl", errno));
  }
  std::lock_guard<std::mutex> lock(send_mu_);
  fd_ = fd.Release();
  return Error();
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
  queue_.Clear();
  if (tracked_) budget_->Untrack(this);
  if (budget_ != nullptr && owner_held_.load(std::memory_order_relaxed) > 0) {
    budget_->Sub(owner_held_.load(std::memory_order_relaxed));
  }
  if (congested_.load(std::memory_order_relaxed)) kCongested.Dec();
  // The reader gives its buffer back to the budget before the budget may go.
  reader_.ReleaseAll();
}

// ---------------------------------------------------------------------------------------------
// The loop side

Error Conn::Start(loop::Loop* loop, std::shared_ptr<ConnHandler> handler) {
  deadline_timer_.SetCallback([this] { OnDeadline(); });
  watch_timer_.SetCallback([this] { OnWatch(); });
  std::lock_guard<std::mutex> lock(send_mu_);
  if (state_ == State::kClosed || fd_ < 0)
    return Error::New(ErrorKind::kClosed, std::string(kClosedText));
  LoopState* ls = LoopState::Of(loop);
  if (ls == nullptr) return Error::New(ErrorKind::kNoMemory, std::string(kNoMemoryText));
  loop_ = loop;
  loop_state_ = ls;
  handler_ = std::move(handler);
  self_ = shared_from_this();
  interest_ = EPOLLIN | EPOLLRDHUP | (queue_.empty() ? 0u : uint32_t{EPOLLOUT});
  Error err = loop->Add(fd_, interest_, this);
  if (!err.ok()) {
    self_.reset();
    handler_.reset();
    return err;
  }
  registered_ = true;
  state_ = State::kOpen;
  if (!queue_.empty()) loop_->Schedule(&watch_timer_, loop_->Now());
  live_next_ = loop_state_->live;
  if (live_next_ != nullptr) live_next_->live_prev_ = this;
  loop_state_->live = this;
  return Error();
}

void Conn::AbortAll(loop::Loop& loop) {
  LoopState* ls = LoopState::Of(&loop);
  while (ls != nullptr && ls->live != nullptr) {
    std::shared_ptr<Conn> c = ls->live->self_;
    c->Abort();
  }
}

void Conn::Abort() {
  if (!ReadOver()) {
    FailRead(Failure(ErrorKind::kClosed, "websocket: server shutting down"));
  }
  FinishClose();
}

void Conn::OnEvents(uint32_t events) {
  // An exception that leaves the connection's event (an allocation failure, the handler's) ends
  // this connection only, as a failed write does; the loop goes on.
  std::shared_ptr<Conn> keep = weak_from_this().lock();
  try {
    HandleEvents(events);
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
  }
  EndAfterException();
}

void Conn::HandleEvents(uint32_t events) {
  if (events & EPOLLOUT) {
    std::vector<std::shared_ptr<DrainWaiter>> drained;
    bool flushed;
    {
      std::unique_lock<std::mutex> lock(send_mu_);
      if (state_ != State::kClosed && write_err_.ok()) FlushOwnLocked(lock);
      NotifyDrainedLocked(&drained);
      flushed = queue_.empty() || !write_err_.ok();
    }
    for (auto& w : drained) w->DrainedOne();
    if (state_ >= State::kClosing && flushed) {
      FinishClose();
      return;
    }
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if (state_ >= State::kClosing) {
      if (events & (EPOLLHUP | EPOLLERR)) FinishClose();
      return;
    }
    OnReadable((events & (EPOLLHUP | EPOLLERR)) != 0);
  }
}

void Conn::Wake(uint32_t bits, bool now) {
  if (wake_bits_.fetch_or(bits) != 0) return;  // already queued
  wake_ref_ = shared_from_this();
  if (now) {
    loop_->PostTaskNow(&wake_task_);
  } else {
    loop_->PostTask(&wake_task_);
  }
}

void Conn::WakeTask::Run() {
  // Tasks run outside the loop's catch of connection events: an exception that leaves the
  // wake-up (an allocation failure, the handler's) ends this connection only, as a failed write
  // does. The reference keeps the connection for that while OnWake lets its own go.
  Conn* c = c_;
  std::shared_ptr<Conn> keep = c->wake_ref_;
  try {
    c->OnWake();
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
  }
  c->EndAfterException();
}

void Conn::EndAfterException() {
  try {
    Shutdown(ErrorKind::kNoMemory, kNoMemoryText, EndCause::kNoMemory);
    return;
  } catch (const std::bad_alloc&) {
  }
  // Without memory even for the error: the socket ends all the same, and reading sees it.
  std::lock_guard<std::mutex> lock(send_mu_);
  failed_.store(true, std::memory_order_relaxed);
  if (!shut_down_ && fd_ >= 0) {
    shut_down_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
}

void Conn::ReleaseTask::Run() {
  std::shared_ptr<ConnHandler> handler = std::move(c_->handler_);
  std::shared_ptr<Conn> self = std::move(c_->self_);
  handler.reset();
  self.reset();  // may free the connection, and this task with it
}

void Conn::OnWake() {
  std::shared_ptr<Conn> held = std::move(wake_ref_);  // before the bits: see Wake
  uint32_t bits = wake_bits_.exchange(0);
  if (state_ >= State::kClosing) return;
  if (bits & kWakeFlush) {
    std::vector<std::shared_ptr<DrainWaiter>> drained;
    {
      std::unique_lock<std::mutex> lock(send_mu_);
      if (state_ != State::kClosed && write_err_.ok()) FlushOwnLocked(lock);
      NotifyDrainedLocked(&drained);
    }
    for (auto& w : drained) w->DrainedOne();
  }
  if (bits & kWakeWatch) {
    if (!watch_timer_.Scheduled()) loop_->Schedule(&watch_timer_, loop_->Now() + WatchPeriod());
  }
  if (bits & kWakeEnd) {
    Error err;
    {
      std::lock_guard<std::mutex> lock(send_mu_);
      err = ending_err_;
    }
    FailRead(EndedByRelay(err));
    return;
  }
  if ((bits & kWakeYield) && yielded_ && !paused_ && !ReadOver()) FeedPending();
  if ((bits & kWakeResume) && awaiting_drain_ && drain_waits_.load() == 0) {
    awaiting_drain_ = false;
    ResumeReading();
  }
}

void Conn::Close() {
  if (state_ >= State::kClosing) return;
  pending_.clear();
  if (loop_ == nullptr) {
    // Never started (a failed handshake): what the socket takes now, then the end.
    std::vector<std::shared_ptr<DrainWaiter>> drained;
    std::lock_guard<std::mutex> lock(send_mu_);
    if (state_ != State::kClosed && write_err_.ok()) FlushLocked(SIZE_MAX);
    DropQueueLocked();
    NotifyDrainedLocked(&drained);
    state_ = State::kClosed;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  loop_->Cancel(&deadline_timer_);
  bool flushed;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    state_ = State::kClosing;
    want_read_ = false;
    close_sent_ = true;  // what is queued goes; nothing written from now on follows it
    flushed = queue_.empty() || !write_err_.ok();
    UpdateInterestLocked();
  }
  if (flushed) {
    FinishClose();
    return;
  }
  loop_->Schedule(&deadline_timer_, loop_->Now() + kCloseFlushLimit);
}

void Conn::FinishClose() {
  std::vector<std::shared_ptr<DrainWaiter>> drained;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (state_ == State::kClosed) return;
    DropQueueLocked();
    NotifyDrainedLocked(&drained);
    state_ = State::kClosed;
    failed_.store(true, std::memory_order_relaxed);
    if (registered_ && fd_ >= 0) loop_->Remove(fd_);
    registered_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  for (auto& w : drained) w->DrainedOne();
  // Off the loop thread's list.
  (live_prev_ != nullptr ? live_prev_->live_next_ : loop_state_->live) = live_next_;
  if (live_next_ != nullptr) live_next_->live_prev_ = live_prev_;
  live_prev_ = live_next_ = nullptr;
  loop_->Cancel(&deadline_timer_);
  loop_->Cancel(&watch_timer_);
  // The loop may still hold this connection's events of the current batch: let go after it.
  // Without allocating: a release that could not be queued would free the connection in the
  // middle of its own event.
  loop_->DeferTask(&release_task_);
}

void Conn::SetBudget(std::shared_ptr<MemoryBudget> budget) {
  std::lock_guard<std::mutex> lock(send_mu_);
  budget_ = std::move(budget);
  queue_.SetBudget(budget_.get());
  reader_.SetBudget(budget_.get());
}

void Conn::CountHeld(size_t bytes) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (budget_ == nullptr) return;
  const size_t was = owner_held_.exchange(bytes, std::memory_order_relaxed);
  if (bytes > was) {
    budget_->Add(bytes - was);
  } else {
    budget_->Sub(was - bytes);
  }
  UpdateTrackedLocked();
}

void Conn::UpdateTrackedLocked() {
  if (budget_ == nullptr) return;
  const bool holds = queued_.load(std::memory_order_relaxed) > 0 ||
                     read_held_.load(std::memory_order_relaxed) > 0 ||
                     owner_held_.load(std::memory_order_relaxed) > 0;
  if (holds == tracked_) return;
  if (holds) {
    budget_->Track(this, weak_from_this());
  } else {
    budget_->Untrack(this);
  }
  tracked_ = holds;
}

}  // namespace tolvane::websocket
