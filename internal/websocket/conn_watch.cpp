// Conn, the watch: the read deadline, the message time limit and the idle release of the
// message buffer (one timer), and the watch of a queue that holds bytes: no progress for the
// write timeout, or congested for the slow-consumer limit, fails the connection.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "internal/websocket/conn_internal.h"

namespace tolvane::websocket {

using namespace conn_detail;

void Conn::SetWriteTimeout(std::chrono::milliseconds timeout) {
  write_timeout_ms_.store(timeout.count(), std::memory_order_relaxed);
}

void Conn::SetSlowConsumerLimit(std::chrono::milliseconds limit) {
  slow_consumer_ms_.store(limit.count(), std::memory_order_relaxed);
}

void Conn::SetReadDeadline(Clock::time_point t) {
  read_deadline_ = t;
  if (loop_ == nullptr || ReadOver() || t == Clock::time_point::max()) return;
  // A later deadline is picked up when the timer fires; only an earlier one moves it.
  if (!deadline_timer_.Scheduled() || t < deadline_timer_.Due())
    loop_->Schedule(&deadline_timer_, t);
}

void Conn::OnDeadline() {
  if (state_ >= State::kClosing) {
    // The time queued bytes had to leave is over.
    FinishClose();
    return;
  }
  if (ReadOver()) return;
  Clock::time_point now = loop_->Now();
  if (release_due_ && now - last_data_ >= kIdleAfter) {
    release_due_ = false;
    reader_.ReleaseIdle();
    NoteRead();
    if (pending_.empty()) std::string().swap(pending_);
  }
  if (!paused_ && now >= message_due_) {
    // A message begun and never finished: its buffer is not held for ever.
    char payload[2] = {static_cast<char>(1008 >> 8), static_cast<char>(1008 & 0xFF)};
    Error ignored;
    WriteControl(kOpClose, std::string_view(payload, 2), &ignored);
    ReadResult r =
        Failure(ErrorKind::kTimeout, std::string(kMessageTimeoutText) +
                                         std::to_string(message_timeout_.count()) + " ms");
    r.ended_by_relay = true;
    r.cause = EndCause::kMessageTimeout;
    FailRead(std::move(r));
    return;
  }
  if (now >= read_deadline_) {
    FailRead(Failure(ErrorKind::kTimeout, std::string(kReadTimeoutText)));
    return;
  }
  ArmDeadline();
}

void Conn::ArmDeadline() {
  Clock::time_point due = read_deadline_;
  if (release_due_) due = std::min(due, last_data_ + kIdleAfter);
  if (!paused_) due = std::min(due, message_due_);
  if (due == Clock::time_point::max()) {
    loop_->Cancel(&deadline_timer_);
    return;
  }
  loop_->Schedule(&deadline_timer_, due);
}

std::chrono::milliseconds Conn::WatchPeriod() const {
  int64_t limit = write_timeout_ms_.load(std::memory_order_relaxed);
  int64_t slow = slow_consumer_ms_.load(std::memory_order_relaxed);
  if (limit <= 0 || (slow > 0 && slow < limit)) limit = slow;
  if (limit <= 0) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(std::clamp<int64_t>(limit / 4, 10, 1000));
}

void Conn::OnWatch() {
  std::vector<std::shared_ptr<DrainWaiter>> drained;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (state_ == State::kClosed || !write_err_.ok() || queue_.empty()) return;
    Clock::time_point now = loop_->Now();
    // The socket reports room only once a good part of its buffer has drained, which a slow
    // reader can take longer than the limit to do; bytes leaving the socket's buffer count as
    // progress too.
    int unsent = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent != socket_unsent_) {
      socket_unsent_ = unsent;
      last_progress_ = now;
    }
    int64_t limit = write_timeout_ms_.load(std::memory_order_relaxed);
    if (limit > 0 && now - last_progress_ >= std::chrono::milliseconds(limit)) {
      MarkFailedLocked(Error::New(ErrorKind::kTimeout, std::string(kWriteTimeoutText)), true,
                       EndCause::kWriteTimeout);
    } else if (int64_t slow = slow_consumer_ms_.load(std::memory_order_relaxed);
               slow > 0 && congested_.load(std::memory_order_relaxed) &&
               now - congested_since_ >= std::chrono::milliseconds(slow)) {
      MarkFailedLocked(Error::New(ErrorKind::kTimeout, std::string(kSlowConsumerText)), true,
                       EndCause::kSlowConsumer);
    }
    NotifyDrainedLocked(&drained);
  }
  for (auto& w : drained) w->DrainedOne();
  if (state_ < State::kClosing) loop_->Schedule(&watch_timer_, loop_->Now() + WatchPeriod());
}

void Conn::WatchLocked() {
  if (loop_->InLoopThread()) {
    if (!watch_timer_.Scheduled()) loop_->Schedule(&watch_timer_, loop_->Now() + WatchPeriod());
  } else {
    Wake(kWakeWatch);
  }
}

}  // namespace tolvane::websocket
