#include "internal/loop/loop.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "internal/sync/thread.h"

namespace tolvane::loop {
namespace {

thread_local Loop* t_current = nullptr;
thread_local WakeBatch* t_batch = nullptr;

// Events taken from the kernel per epoll_wait.
constexpr int kMaxEvents = 256;
// The smallest poll window a loop uses (a narrower one is not used at all).
constexpr Clock::duration kPollGrowStart = std::chrono::microseconds(10);

Context::MakeFn g_layer_makers[Context::kLayers] = {};

}  // namespace

bool Context::RegisterLayer(Layer l, MakeFn make) {
  g_layer_makers[l] = make;
  return true;
}

Error Loop::New(std::unique_ptr<Loop>* out, ClockFn clock) {
  std::unique_ptr<Loop> l(new (std::nothrow) Loop());
  if (l == nullptr) return Error::New(ErrorKind::kNoMemory, "loop: out of memory");
  l->clock_ = std::move(clock);
  l->now_ = l->ReadClock();
  l->context_.read_buffer_.reset(new (std::nothrow) char[Context::kReadBufferSize]);
  if (l->context_.read_buffer_ == nullptr) {
    return Error::New(ErrorKind::kNoMemory, "loop: out of memory");
  }
  for (size_t i = 0; i < Context::kLayers; ++i) {
    if (g_layer_makers[i] == nullptr) continue;
    l->context_.layers_[i] = g_layer_makers[i]();
    if (l->context_.layers_[i] == nullptr) {
      return Error::New(ErrorKind::kNoMemory, "loop: out of memory");
    }
  }
  l->epfd_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!l->epfd_.valid()) return Error::New(ErrnoText("epoll_create1", errno));
  l->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l->wake_.valid()) return Error::New(ErrnoText("eventfd", errno));
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up
  if (::epoll_ctl(l->epfd_.get(), EPOLL_CTL_ADD, l->wake_.get(), &ev) < 0) {
    return Error::New(ErrnoText("epoll_ctl", errno));
  }
  l->thread_id_ = std::this_thread::get_id();
  *out = std::move(l);
  return Error();
}

Loop::~Loop() {
  // Work that never ran is dropped with its captures.
  while (!heap_.empty()) {
    heap_.back()->index_ = Timer::kNone;
    heap_.pop_back();
  }
}

Loop* Loop::Current() { return t_current; }

Error Loop::Add(int fd, uint32_t events, Handler* h) {
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.ptr = h;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) < 0) {
    return Error::New(ErrnoText("epoll_ctl", errno));
  }
  return Error();
}

Error Loop::Modify(int fd, uint32_t events, Handler* h) {
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.ptr = h;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, fd, &ev) < 0) {
    return Error::New(ErrnoText("epoll_ctl", errno));
  }
  return Error();
}

void Loop::Remove(int fd) { (void)::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

// ---- timers: a binary min-heap of the scheduled timers, each knowing its place.

void Loop::HeapSwap(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index_ = a;
  heap_[b]->index_ = b;
}

void Loop::SiftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (heap_[parent]->due_ <= heap_[i]->due_) break;
    HeapSwap(i, parent);
    i = parent;
  }
}

void Loop::SiftDown(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap_.size() && heap_[l]->due_ < heap_[m]->due_) m = l;
    if (r < heap_.size() && heap_[r]->due_ < heap_[m]->due_) m = r;
    if (m == i) return;
    HeapSwap(i, m);
    i = m;
  }
}

void Loop::Schedule(Timer* t, Clock::time_point due) {
  if (t->Scheduled()) {
    Clock::time_point old = t->due_;
    t->due_ = due;
    if (due < old) {
      SiftUp(t->index_);
    } else {
      SiftDown(t->index_);
    }
    return;
  }
  heap_.push_back(t);  // may throw std::bad_alloc: the timer stays unscheduled
  t->due_ = due;
  t->index_ = heap_.size() - 1;
  SiftUp(t->index_);
}

void Loop::Yield(Timer* t) {
  // A tick after the round's time: yielded by a timer, it waits for the next round's.
  const Clock::time_point due = now_ + Clock::duration(1);
  Schedule(t, due);
  yielded_until_ = std::max(yielded_until_, due);
}

void Loop::Cancel(Timer* t) {
  if (!t->Scheduled()) return;
  size_t i = t->index_;
  size_t last = heap_.size() - 1;
  if (i != last) {
    HeapSwap(i, last);
    heap_.pop_back();
    SiftDown(i);
    SiftUp(i);
  } else {
    heap_.pop_back();
  }
  t->index_ = Timer::kNone;
}

int Loop::NextTimeoutMs() const {
  if (!deferred_.empty() || deferred_tasks_ != nullptr || HasCarried()) return 0;
  if (heap_.empty()) return -1;
  auto now = std::max({ReadClock(), now_, yielded_until_});  // what RunTimers will take
  auto due = heap_.front()->due_;
  if (due <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60000));
}

void Loop::RunTimers() {
  // Work yielded before this round runs in it, even on a clock that stands still.
  now_ = std::max({ReadClock(), now_, yielded_until_});
  while (!heap_.empty() && heap_.front()->due_ <= now_) {
    Timer* t = heap_.front();
    Cancel(t);
    if (t->fn_) {
      sync::RunCatching("timer", t->fn_);
    }
  }
}

namespace {

// An event of a descriptor other than `self`'s that brings something to read.
bool OtherReadable(const struct epoll_event& e, const Handler* self) {
  return e.data.ptr != nullptr && e.data.ptr != self &&
         (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
}

}  // namespace

bool Loop::OthersReady(const Handler* self) {
  for (int i = 0; i < batch_left_; ++i) {
    if (OtherReadable(batch_rest_[i], self)) return true;
  }
  // Level-triggered: what this reports stays ready for the loop's next wait.
  struct epoll_event ready[16];
  int n = ::epoll_wait(epfd_.get(), ready, 16, 0);
  for (int i = 0; i < n; ++i) {
    if (OtherReadable(ready[i], self)) return true;
  }
  return false;
}

void Loop::Defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }

void Loop::DeferTask(Task* t) {
  t->next_ = deferred_tasks_;
  deferred_tasks_ = t;
}

void Loop::RunDeferred() {
  while (!deferred_.empty() || deferred_tasks_ != nullptr) {
    std::vector<std::function<void()>> batch;
    batch.swap(deferred_);
    for (auto& fn : batch) sync::RunCatching("deferred work", fn);
    Task* t = deferred_tasks_;
    deferred_tasks_ = nullptr;
    // Oldest first; each is unlinked before it runs (its Run may free it).
    Task* reversed = nullptr;
    while (t != nullptr) {
      Task* next = t->next_;
      t->next_ = reversed;
      reversed = t;
      t = next;
    }
    while (reversed != nullptr) {
      Task* next = reversed->next_;
      reversed->next_ = nullptr;
      reversed->Run();
      reversed = next;
    }
  }
}

bool Loop::Post(std::function<void()> fn) { return Enqueue(&posted_, std::move(fn)); }

bool Loop::PostAhead(std::function<void()> fn) { return Enqueue(&ahead_, std::move(fn)); }

bool Loop::Enqueue(std::vector<std::function<void()>>* queue, std::function<void()> fn) {
  bool wake = false;
  try {
    std::lock_guard<std::mutex> lock(post_mu_);
    queue->push_back(std::move(fn));
    wake = !wake_pending_;
    wake_pending_ = true;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (wake && (t_batch == nullptr || !t_batch->Hold(this))) WakeUp();
  return true;
}

void HeldPosts::HandOver() {
  for (size_t i = 0; i < n_; ++i) {
    Held& h = held_[i];
    h.loop->HandOverTasks(h.wake, h.tasks_head, h.tasks_tail);
  }
  n_ = 0;
  last_ = 0;
}

void HeldPosts::Take(HeldPosts* other) {
  for (size_t i = 0; i < other->n_; ++i) {
    Held& o = other->held_[i];
    Held* h = Find(o.loop);
    if (h == nullptr) {
      o.loop->HandOverTasks(o.wake, o.tasks_head, o.tasks_tail);  // no room: it goes now
      continue;
    }
    h->wake = h->wake || o.wake;
    if (o.tasks_head != nullptr) {
      (h->tasks_tail != nullptr ? h->tasks_tail->next_ : h->tasks_head) = o.tasks_head;
      h->tasks_tail = o.tasks_tail;
    }
  }
  other->n_ = 0;
  other->last_ = 0;
}

HeldPosts::Held* HeldPosts::Find(Loop* l) {
  if (last_ < n_ && held_[last_].loop == l) return &held_[last_];
  for (size_t i = 0; i < n_; ++i) {
    if (held_[i].loop == l) {
      last_ = i;
      return &held_[i];
    }
  }
  if (n_ == kMaxLoops) return nullptr;
  last_ = n_;
  held_[n_] = Held{l};
  return &held_[n_++];
}

WakeBatch::WakeBatch() : outer_(t_batch) { t_batch = this; }

WakeBatch::~WakeBatch() {
  t_batch = outer_;
  if (carry_ != nullptr) {
    carry_->Take(&held_);
  } else {
    held_.HandOver();
  }
}

WakeBatch* WakeBatch::Outermost() {
  WakeBatch* b = this;
  while (b->outer_ != nullptr) b = b->outer_;
  return b;
}

void WakeBatch::Adopt(HeldPosts* carried) {
  if (outer_ != nullptr) return;
  HeldPosts mine;
  mine.Take(&held_);
  held_.Take(carried);
  held_.Take(&mine);
}

bool WakeBatch::CarryInto(HeldPosts* into) {
  if (outer_ != nullptr) return false;
  carry_ = into;
  return true;
}

bool WakeBatch::Hold(Loop* l) {
  HeldPosts::Held* h = Outermost()->held_.Find(l);
  if (h == nullptr) return false;
  h->wake = true;
  return true;
}

bool WakeBatch::HoldTask(Loop* l, Task* t) {
  HeldPosts::Held* h = Outermost()->held_.Find(l);
  if (h == nullptr) return false;
  t->next_ = nullptr;
  (h->tasks_tail != nullptr ? h->tasks_tail->next_ : h->tasks_head) = t;
  h->tasks_tail = t;
  return true;
}

void Loop::WakeUp() {
  if (max_poll_ != Clock::duration::zero()) {
    // A loop that is not about to sleep sees the signal before it waits in the kernel: the
    // store and load here and the loop's in Wait are ordered so that one side sees the other.
    signalled_.store(true, std::memory_order_seq_cst);
    if (awake_.load(std::memory_order_seq_cst)) return;
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Loop::PostTask(Task* t) {
  // Within a batch the task is handed over at the batch's end, with the others for this loop.
  if (t_batch != nullptr && t_batch->HoldTask(this, t)) return;
  PostTaskNow(t);
}

void Loop::PostTaskNow(Task* t) {
  t->next_ = nullptr;
  HandOverTasks(false, t, t);
}

void Loop::HandOverTasks(bool wake, Task* head, Task* tail) {
  if (head != nullptr) {
    std::lock_guard<std::mutex> lock(post_mu_);
    (tasks_tail_ != nullptr ? tasks_tail_->next_ : tasks_head_) = head;
    tasks_tail_ = tail;
    wake = wake || !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) WakeUp();
}

void Loop::Stop() {
  {
    std::lock_guard<std::mutex> lock(post_mu_);
    stop_requested_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Loop::RunPosted(bool read_wake) {
  // The wake-up is consumed before the work is taken: work posted after this point signals or
  // writes it again, so none is left waiting without a wake-up.
  signalled_.store(false, std::memory_order_relaxed);
  if (read_wake) {
    uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
  }
  // Work posted ahead goes first. Behind carried work it is taken now; otherwise it is taken
  // below with the rest, under the same lock.
  if (HasCarried()) RunAhead();
  const Clock::time_point until = Clock::now() + kPostedSlice;
  // What an earlier slice left goes next; newer work waits in the queue behind it.
  if (HasCarried() && !RunCarried(until)) return;
  {
    std::lock_guard<std::mutex> lock(post_mu_);
    carried_.swap(posted_);  // both empty before: the carried work was all done
    carried_tasks_ = tasks_head_;
    tasks_head_ = tasks_tail_ = nullptr;
    running_ahead_.swap(ahead_);
    wake_pending_ = false;
    if (stop_requested_) stop_ = true;
  }
  RunTakenAhead();
  RunCarried(stop_ ? Clock::time_point::max() : until);
}

// Runs all the work posted ahead so far. Each piece is small, so it is not sliced.
void Loop::RunAhead() {
  {
    std::lock_guard<std::mutex> lock(post_mu_);
    if (ahead_.empty()) return;
    running_ahead_.swap(ahead_);
  }
  RunTakenAhead();
}

void Loop::RunTakenAhead() {
  for (auto& fn : running_ahead_) sync::RunCatching("posted work", fn);
  running_ahead_.clear();
}

// Runs the work taken from the queue, tasks first, until it is done (true) or `until` has
// passed with some left (false: the loop runs its events and timers, then the rest).
bool Loop::RunCarried(Clock::time_point until) {
  while (carried_tasks_ != nullptr) {
    Task* t = carried_tasks_;
    carried_tasks_ = t->next_;
    t->next_ = nullptr;
    t->Run();  // may post itself again
    if (carried_tasks_ != nullptr && Clock::now() >= until) break;
  }
  while (carried_tasks_ == nullptr && carried_pos_ < carried_.size()) {
    std::function<void()> fn = std::move(carried_[carried_pos_++]);
    sync::RunCatching("posted work", fn);
    if (carried_pos_ < carried_.size() && Clock::now() >= until) break;
  }
  if (HasCarried()) {
    signalled_.store(true, std::memory_order_relaxed);
    return false;
  }
  carried_.clear();
  carried_pos_ = 0;
  return true;
}

int Loop::Wait(::epoll_event* events, int max) {
  int timeout = NextTimeoutMs();
  if (timeout == 0 || max_poll_ == Clock::duration::zero()) {
    int n = ::epoll_wait(epfd_.get(), events, max, timeout);
    now_ = std::max(now_, ReadClock());
    return n;
  }
  // The window is the steady clock's, whatever the loop's clock.
  const Clock::time_point start = Clock::now();
  if (poll_ > Clock::duration::zero()) {
    const Clock::time_point end = start + poll_;
    Clock::time_point polled;
    do {
      int n = ::epoll_wait(epfd_.get(), events, max, 0);
      polled = Clock::now();
      if (n != 0 || signalled_.load(std::memory_order_relaxed)) {
        now_ = std::max(now_, clock_ ? clock_() : polled);
        return n;
      }
    } while (polled < end);
    timeout = NextTimeoutMs();
  }
  // From here on work posted wakes the loop through the descriptor. Work posted already makes
  // this a look at the events without sleeping: a loop that keeps posting work to itself must
  // still see its descriptors' events.
  awake_.store(false, std::memory_order_seq_cst);
  if (signalled_.load(std::memory_order_seq_cst)) {
    awake_.store(true, std::memory_order_relaxed);
    timeout = 0;
  }
  int n = ::epoll_wait(epfd_.get(), events, max, timeout);
  awake_.store(true, std::memory_order_relaxed);
  const Clock::time_point woke = Clock::now();
  now_ = std::max(now_, clock_ ? clock_() : woke);
  if (n > 0) {
    // Events that came within the longest window would have been caught by a wider one; events
    // that came later would not, and neither would a narrower window have caught them.
    if (woke - start <= max_poll_) {
      poll_ = std::min(std::max(poll_ * 2, kPollGrowStart), max_poll_);
    } else {
      poll_ /= 2;
      if (poll_ < kPollGrowStart) poll_ = Clock::duration::zero();
    }
  }
  return n;
}

void Loop::Run() {
  thread_id_ = std::this_thread::get_id();
  t_current = this;
  struct epoll_event events[kMaxEvents];
  while (!stop_) {
    int n = Wait(events, kMaxEvents);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto* h = static_cast<Handler*>(events[i].data.ptr);
      if (h == nullptr) {
        woken = true;
        continue;
      }
      uint32_t bits = events[i].events;
      batch_left_ = n - i - 1;
      batch_rest_ = events + i + 1;
      sync::RunCatching("connection event", [h, bits] { h->OnEvents(bits); });
    }
    batch_left_ = 0;
    RunTimers();
    if (woken || signalled_.load(std::memory_order_relaxed)) RunPosted(woken);
    RunDeferred();
  }
  // The layers' per-loop state goes on the loop's thread, as the last of its work: what it
  // closes may defer work of its own.
  for (auto& s : context_.layers_) {
    std::unique_ptr<LayerState> gone = std::move(s);
    gone.reset();
    RunDeferred();
  }
  t_current = nullptr;
}

// ---- the group

size_t LoopGroup::DefaultSize() {
  // The CPUs this process may run on (taskset, a cpuset), else the online ones.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

Error LoopGroup::Start(size_t n, std::unique_ptr<LoopGroup>* out,
                       std::chrono::microseconds max_poll, ClockFn clock) {
  std::unique_ptr<LoopGroup> g(new LoopGroup());
  if (n == 0) n = 1;
  // A loop that polls keeps its CPU: with more loops than CPUs it would take one from another.
  if (n > DefaultSize()) max_poll = std::chrono::microseconds(0);
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<Loop> l;
    Error err = Loop::New(&l, clock);
    if (!err.ok()) return err;
    l->index_ = i;
    l->max_poll_ = max_poll;
    g->loops_.push_back(std::move(l));
  }
  for (size_t i = 0; i < n; ++i) {
    Loop* l = g->loops_[i].get();
    try {
      g->threads_.emplace_back([l, i] {
        std::string name = "loop-" + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        l->Run();
      });
    } catch (const std::system_error& e) {
      return Error::New(std::string("starting an event loop: ") + e.what());
    }
  }
  *out = std::move(g);
  return Error();
}

LoopGroup::~LoopGroup() {
  for (auto& l : loops_) l->Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void LoopGroup::RunOnEach(const std::function<void(Loop&)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  size_t left = loops_.size();
  for (auto& l : loops_) {
    Loop* loop = l.get();
    // A post that fails for want of memory is tried again: no loop is left out.
    for (;;) {
      bool posted = false;
      try {
        posted = loop->Post([&, loop] {
          fn(*loop);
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

}  // namespace tolvane::loop
