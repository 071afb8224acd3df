// Loop: one event loop over epoll, run by one thread: readiness of file descriptors, timers, and
// work posted to it from other threads. LoopGroup: the loops of the process, one per core, each
// on a thread of its own.
//
// A Handler registered for a descriptor is called on the loop's thread with the epoll event bits
// (level-triggered). The loop does not own handlers: whoever registers one keeps it alive until
// it is removed and the current batch of events is over (Defer runs after the batch, so a handler
// that removes itself and releases its last reference through Defer is safe).
//
// A loop of a group started with a poll window keeps polling for events for a while after
// it had some, before it sleeps in the kernel: waking a sleeping thread costs more than the
// work of a small message, so a loop that is busy now answers the next message sooner. The
// window adapts like the kernel's halt polling: it grows while events come soon after the
// loop began to wait and shrinks away when they do not, so an idle loop does not poll. Such a
// loop learns of work posted while it runs or polls from a flag it checks, and through its
// wake-up descriptor only while it sleeps, which saves a write and a read per wake-up.
//
// Posted work runs in the order posted, in slices of about 1 ms between rounds of events and
// timers: what a slice leaves runs first in the next, ahead of anything posted since. Work
// posted ahead (PostAhead) runs before all of it, at the next slice: for small pieces of work
// that depend on nothing posted before them, such as the start of a connection handed over by
// another loop, which should not wait behind a backlog of flushes.
//
// Timers are intrusive: a Timer lives inside its owner, costs no allocation to schedule, and is
// kept in the loop's heap only while scheduled. Rescheduling an already scheduled timer moves
// it. A timer's callback runs on the loop's thread, at or after its due time.
//
// A loop tells time by its clock, given when it is made: the steady clock, or a clock of the
// caller's (a test's, which moves only when told). Now, ReadClock and the due times of timers
// are that clock's; the poll window and the slices of posted work are measured by the steady
// clock whatever the loop's clock, since they bound work done, not time waited for. A loop
// whose clock is moved on fires the timers due by then at its next iteration: whoever moves it
// wakes the loop (Post, or LoopGroup::RunOnEach, which also waits for them to have fired).
//
// Threads: Add, Remove, Schedule, Cancel, Defer and Run belong to the loop's own thread.
// Modify (epoll_ctl is safe from any thread), Post, Stop, ReadClock and Current may be called
// from any thread. A LoopGroup is owned by main: its destructor stops and joins every loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

struct epoll_event;

namespace tolvane::loop {

using Clock = std::chrono::steady_clock;
// A loop's clock: the time now, callable from any thread. Empty: the steady clock.
using ClockFn = std::function<Clock::time_point()>;

class Handler {
 public:
  // `events`: EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR, EPOLLRDHUP as epoll reported them.
  virtual void OnEvents(uint32_t events) = 0;

 protected:
  ~Handler() = default;
};

class Loop;

// What a layer serving connections on a loop keeps for that loop (its live connections, the read
// being handled), in the loop's Context. Destroyed on the loop's thread when Run ends.
class LayerState {
 public:
  virtual ~LayerState() = default;
};

// What one loop keeps for the connections it serves, made with the loop (Loop::New) and passed
// to them through it, as one object: the read buffer that every connection of the loop reads
// into, for the time of one read, and a slot per layer above for that layer's own per-loop
// state. Nothing of it is a thread_local made lazily on the loop's thread (glibc aborts the
// process when it cannot register a thread_local's destructor). Loop thread only.
class Context {
 public:
  static constexpr size_t kReadBufferSize = 64 << 10;
  enum Layer : size_t { kHTTP, kWebSocket, kLayers };

  // How a layer makes its state for a new loop (null without memory). A layer registers its
  // maker once, before the first loop is made (a static initializer of the layer); every loop
  // made from then on is made with that layer's state, or not at all.
  using MakeFn = std::unique_ptr<LayerState> (*)();
  static bool RegisterLayer(Layer l, MakeFn make);

  char* ReadBuffer() const { return read_buffer_.get(); }
  LayerState* Get(Layer l) const { return layers_[l].get(); }
  // Sets the state of layer `l`, in place of any before (for a layer registered after the loop
  // was made: its first connection there makes it).
  void Set(Layer l, std::unique_ptr<LayerState> s) { layers_[l] = std::move(s); }

 private:
  friend class Loop;
  std::unique_ptr<char[]> read_buffer_;
  std::unique_ptr<LayerState> layers_[kLayers];
};

// Work that another thread hands to a loop without allocating: the Task lives inside its owner,
// which keeps it alive and posts it at most once until it has run.
class Task {
 public:
  virtual void Run() = 0;

 protected:
  ~Task() = default;

 private:
  friend class Loop;
  friend class WakeBatch;
  friend class HeldPosts;
  Task* next_ = nullptr;
};

class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<void()> fn) : fn_(std::move(fn)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // A timer must not be scheduled when it is destroyed (Cancel it on its loop first).
  ~Timer() = default;

  void SetCallback(std::function<void()> fn) { fn_ = std::move(fn); }
  bool Scheduled() const { return index_ != kNone; }
  Clock::time_point Due() const { return due_; }

 private:
  friend class Loop;
  static constexpr size_t kNone = ~size_t{0};
  std::function<void()> fn_;
  Clock::time_point due_{};
  size_t index_ = kNone;
};

class Loop {
 public:
  // Makes the epoll instance and the wake-up descriptor. The loop tells time by `clock`.
  static Error New(std::unique_ptr<Loop>* out, ClockFn clock = {});
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs until Stop: waits for events, runs due timers, posted work and deferred work.
  void Run();
  // Any thread: Run returns after its current iteration.
  void Stop();

  // Registers `fd` for `events` (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLEXCLUSIVE...).
  Error Add(int fd, uint32_t events, Handler* h);
  // Changes the interest set of a registered descriptor. Any thread.
  Error Modify(int fd, uint32_t events, Handler* h);
  void Remove(int fd);

  void Schedule(Timer* t, Clock::time_point due);
  // Schedules `t` to run once the loop has handled the events ready now: called from an event,
  // after the rest of the current batch; called from a timer or posted work, after the next
  // batch. For a connection that ends its turn with work left, so that the loop's other
  // connections have theirs first.
  void Yield(Timer* t);
  // Whether a descriptor other than `self`'s has something to read: among the events of the
  // current batch not yet handled, or ready now (one epoll_wait that does not block). Write
  // readiness, timers and posted work do not count: they wait at most for a turn's longest. For
  // a handler deciding whether to end its turn early; costs a system call.
  bool OthersReady(const Handler* self);
  void Cancel(Timer* t);
  // Runs `fn` on this loop's thread after the current batch of events (and timers). May throw
  // std::bad_alloc.
  void Defer(std::function<void()> fn);
  // The same for `t`, without allocating: `t` must not be queued already (here or by PostTask)
  // and must stay alive until it has run; its Run may free it.
  void DeferTask(Task* t);

  // Any thread: runs `fn` on the loop's thread soon, in the order posted. False when it could
  // not be queued (no memory).
  bool Post(std::function<void()> fn);
  // Any thread: runs `fn` on the loop's thread at its next slice of posted work, before work
  // posted with Post or PostTask that is still waiting; in the order posted among itself.
  // False when it could not be queued (no memory).
  bool PostAhead(std::function<void()> fn);
  // Any thread: runs `t` on the loop's thread soon. No allocation; `t` must not be queued
  // already, and must stay alive until it has run.
  void PostTask(Task* t);
  // PostTask outside any WakeBatch of the calling thread: queued at once.
  void PostTaskNow(Task* t);

  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_; }
  // The loop whose thread is calling, or null.
  static Loop* Current();
  // The loop's position in its group (0 for a loop outside any group).
  size_t Index() const { return index_; }
  // The loop's clock at the start of the current iteration (cheap; for deadlines that tolerate
  // it), never earlier than before. On a clock that stands still it runs ahead by a nanosecond
  // for each Yield, so that yielded work still runs. Loop thread only.
  Clock::time_point Now() const { return now_; }
  // The loop's clock read now. Any thread.
  Clock::time_point ReadClock() const { return clock_ ? clock_() : Clock::now(); }
  // What the loop keeps for its connections. Loop thread only.
  Context& context() { return context_; }

 private:
  friend class LoopGroup;
  friend class WakeBatch;
  friend class HeldPosts;
  Loop() = default;
  int NextTimeoutMs() const;
  // Waits for events: polls for up to the current window, then sleeps until one comes or the
  // next timer is due; adapts the window to how long the wait took.
  int Wait(::epoll_event* events, int max);
  void RunTimers();
  // Adds `fn` to `queue` (posted_ or ahead_) and wakes the loop if nobody has yet.
  bool Enqueue(std::vector<std::function<void()>>* queue, std::function<void()> fn);
  void RunPosted(bool read_wake);
  void RunAhead();
  void RunTakenAhead();
  bool RunCarried(Clock::time_point until);
  bool HasCarried() const { return carried_tasks_ != nullptr || carried_pos_ < carried_.size(); }
  void RunDeferred();
  void WakeUp();
  // Appends the chain `head`..`tail` (may be empty) to the tasks and wakes the loop if it is
  // owed a wake-up (`wake`) or nobody has woken it for work waiting yet.
  void HandOverTasks(bool wake, Task* head, Task* tail);
  void HeapSwap(size_t a, size_t b);
  void SiftUp(size_t i);
  void SiftDown(size_t i);

  Context context_;
  ClockFn clock_;  // set when the loop is made; empty: the steady clock
  UniqueFd epfd_;
  UniqueFd wake_;  // eventfd: Post and Stop write it
  std::thread::id thread_id_;
  size_t index_ = 0;
  Clock::time_point now_{};            // the loop's clock at the start of the iteration
  Clock::time_point yielded_until_{};  // the latest due time of a Yield: the next round runs by it
  int batch_left_ = 0;                 // events of the current batch after the one being handled
  const ::epoll_event* batch_rest_ = nullptr;
  bool stop_ = false;
  Clock::duration max_poll_{};  // 0: never poll
  Clock::duration poll_{};      // the current window, at most max_poll_
  std::vector<Timer*> heap_;
  std::vector<std::function<void()>> deferred_;
  Task* deferred_tasks_ = nullptr;  // DeferTask's, the newest first
  // Posted work runs in slices of about this long between rounds of events and timers, so that
  // work posted for thousands of connections at once holds none of the loop's sockets back for
  // long; what a slice leaves is carried to the next, ahead of anything posted since.
  static constexpr Clock::duration kPostedSlice = std::chrono::milliseconds(1);
  std::vector<std::function<void()>> carried_;
  size_t carried_pos_ = 0;
  Task* carried_tasks_ = nullptr;

  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;         // guarded by post_mu_
  std::vector<std::function<void()>> ahead_;          // guarded by post_mu_
  std::vector<std::function<void()>> running_ahead_;  // the loop thread's
  Task* tasks_head_ = nullptr;                        // guarded by post_mu_
  Task* tasks_tail_ = nullptr;                        // guarded by post_mu_
  bool wake_pending_ = false;                         // guarded by post_mu_
  // A polling loop is told of posted work by `signalled_` while it is `awake_` (running or
  // polling), and through the descriptor only when it sleeps.
  std::atomic<bool> signalled_{false};
  std::atomic<bool> awake_{false};
  bool stop_requested_ = false;  // guarded by post_mu_
};

// Tasks and wake-ups held back for loops, to be handed over together: each loop's tasks are
// chained without allocation and spliced into its queue under one lock. Used by one thread at a
// time; what is held when it is destroyed is handed over then.
class HeldPosts {
 public:
  HeldPosts() = default;
  ~HeldPosts() { HandOver(); }
  HeldPosts(const HeldPosts&) = delete;
  HeldPosts& operator=(const HeldPosts&) = delete;

  bool empty() const { return n_ == 0; }
  // Hands every task and owed wake-up over to its loop, in the order held.
  void HandOver();
  // Holds what `other` holds behind what this holds; `other` is left empty.
  void Take(HeldPosts* other);

 private:
  friend class WakeBatch;
  struct Held {
    Loop* loop = nullptr;
    bool wake = false;  // a wake-up is owed
    Task* tasks_head = nullptr;
    Task* tasks_tail = nullptr;
  };
  // The record of `l`, made if need be; null when there is no room left.
  Held* Find(Loop* l);

  static constexpr size_t kMaxLoops = 64;
  Held held_[kMaxLoops];
  size_t n_ = 0;
  size_t last_ = 0;  // the record found last
};

// While a WakeBatch lives on a thread, the wake-ups that this thread's posts owe to other loops
// are held back and made once each when it ends: a broadcast that queues work for thousands of
// connections wakes each loop once, not once per connection. Tasks (PostTask) are held too and
// handed to each loop in one piece when the batch ends, so that a loop does not start on a
// connection's flush while this thread is still writing to it, and each loop's queue is locked
// once per batch; work posted with Post is queued at once. A batch may keep what it holds past
// its end (CarryInto), for a later batch of the thread to take over (Adopt) or hand over.
// Thread-local; batches nest (the outermost one holds and wakes).
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Takes over what `carried` holds: it is handed over with this batch's own posts, or kept
  // again. Nothing is taken by a batch that is not the outermost.
  void Adopt(HeldPosts* carried);
  // At its end this batch keeps what it holds in `into` (empty or not), instead of handing it
  // over. False, and nothing changes, for a batch that is not the outermost.
  bool CarryInto(HeldPosts* into);

 private:
  friend class Loop;
  // False when the batch has no room left: the caller wakes the loop itself.
  bool Hold(Loop* l);
  // False when the batch has no room left: the caller posts the task itself.
  bool HoldTask(Loop* l, Task* t);
  WakeBatch* Outermost();

  WakeBatch* outer_;
  HeldPosts held_;
  HeldPosts* carry_ = nullptr;
};

class LoopGroup {
 public:
  // Starts `n` loops (at least 1), each on a thread of its own named "loop-<i>". With a
  // `max_poll` window, loops poll before they sleep (see above), but only when there are no
  // more loops than the CPUs the process may run on. Every loop tells time by `clock`.
  static Error Start(size_t n, std::unique_ptr<LoopGroup>* out,
                     std::chrono::microseconds max_poll = std::chrono::microseconds(0),
                     ClockFn clock = {});
  // The number of loops for this process: the CPUs it may run on (its affinity mask), else the
  // online CPUs.
  static size_t DefaultSize();
  ~LoopGroup();  // stops every loop and joins its thread
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  size_t Size() const { return loops_.size(); }
  Loop& At(size_t i) { return *loops_[i]; }
  // Runs `fn` on every loop (posted; a post that fails for want of memory is tried again) and
  // waits until each has run it. Not from a loop thread.
  void RunOnEach(const std::function<void(Loop&)>& fn);

 private:
  LoopGroup() = default;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace tolvane::loop
