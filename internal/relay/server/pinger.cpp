#include "internal/relay/server/pinger.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/log/log.h"
#include "internal/websocket/websocket.h"

namespace tolvane::relay {

using Clock = std::chrono::steady_clock;

struct Pinger::Task {
  // Guarded by State::mu.
  std::shared_ptr<Client> client;
  bool ended = false;  // done fired or a ping failed
  // The task's place in State::queue while it is there (it is taken out when it ends, so that
  // a departed client costs nothing until its next tick would have come).
  std::multimap<Clock::time_point, std::shared_ptr<Task>>::iterator entry;
  bool queued = false;
};

struct Pinger::State {
  explicit State(std::chrono::milliseconds p) : period(p) {}
  const std::chrono::milliseconds period;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::multimap<Clock::time_point, std::shared_ptr<Task>> queue;  // by due time

  void Push(Clock::time_point due, const std::shared_ptr<Task>& task) {
    task->entry = queue.emplace(due, task);
    task->queued = true;
  }
  void Remove(Task& task) {
    if (!task.queued) return;
    queue.erase(task.entry);
    task.queued = false;
  }
};

namespace {

// Writes one ping for `task`, outside the pinger's lock; ends the task when the connection has
// failed.
void Ping(const std::shared_ptr<Pinger::Task>& task, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Client> client = task->client;
  lock.unlock();
  Error err = client->WritePing();
  client.reset();
  lock.lock();
  if (!err.ok() && err.text() != websocket::kNoMemoryText) {
    task->ended = true;
    task->client.reset();
  }
}

void TimerLoop(const std::shared_ptr<Pinger::State>& state) {
  std::unique_lock<std::mutex> lock(state->mu);
  while (!state->stopping) {
    try {
      if (state->queue.empty()) {
        state->cv.wait(lock);
        continue;
      }
      const Clock::time_point due = state->queue.begin()->first;
      if (Clock::now() < due) {
        state->cv.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<Pinger::Task> task = state->queue.begin()->second;
      state->Remove(*task);
      // The next tick keeps the period, whatever this ping costs.
      Clock::time_point next = due + state->period;
      if (next <= Clock::now()) next = Clock::now() + state->period;
      state->Push(next, task);
      Ping(task, lock);
      if (task->ended) state->Remove(*task);
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      // Out of memory for the timer's own queue: the entry concerned is lost, the others live on.
      TOLVANE_LOG("[relay] keep-alive timer stopped by an exception: %s", CurrentExceptionText());
    }
  }
}

}  // namespace

Pinger::Done::Done(std::shared_ptr<State> state, std::shared_ptr<Task> task)
    : state_(std::move(state)), task_(std::move(task)) {}

void Pinger::Done::Fire() {
  if (!task_) return;
  std::shared_ptr<Client> client;  // let go outside the lock
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    task_->ended = true;
    client = std::move(task_->client);
    state_->Remove(*task_);
  }
  task_.reset();
  state_.reset();
}

Pinger::Pinger(std::chrono::milliseconds period) : state_(std::make_shared<State>(period)) {
  auto state = state_;
  Error err = timer_.Start([state] { TimerLoop(state); });
  if (!err.ok()) std::abort();  // start-up cannot go on without the keep-alive timer
}

Pinger::~Pinger() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  timer_.Join();
}

Pinger::Done Pinger::Start(std::shared_ptr<Client> client) {
  auto task = std::make_shared<Task>();
  task->client = std::move(client);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    const Clock::time_point due = Clock::now() + state_->period;
    bool first = state_->queue.empty() || state_->queue.begin()->first > due;
    state_->Push(due, task);
    if (first) state_->cv.notify_all();
  }
  return Done(state_, task);
}

}  // namespace tolvane::relay
