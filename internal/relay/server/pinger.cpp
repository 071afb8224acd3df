#include "internal/relay/server/pinger.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <queue>
#include <vector>

namespace tolvane::relay {

using Clock = std::chrono::steady_clock;

struct Pinger::Task {
  // Guarded by State::mu.
  std::shared_ptr<Client> client;
  std::shared_ptr<websocket::Conn> conn;
  bool ended = false;    // done fired or a ping failed
  bool writing = false;  // a ping write is under way
  bool waiting = false;  // one tick arrived while writing
};

struct Pinger::State {
  explicit State(std::chrono::milliseconds p) : period(p) {}
  const std::chrono::milliseconds period;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  struct Entry {
    Clock::time_point due;
    std::shared_ptr<Task> task;
    bool operator>(const Entry& o) const { return due > o.due; }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
};

namespace {

#if defined(TOLVANE_SANITIZED)
constexpr size_t kPingStack = sync::kDefaultStackSize;
#else
constexpr size_t kPingStack = 64 << 10;
#endif

// Writes pings for `task` until no tick is waiting; runs on its own short-lived thread.
void WritePings(const std::shared_ptr<Pinger::State>& state,
                const std::shared_ptr<Pinger::Task>& task) {
  for (;;) {
    std::shared_ptr<Client> client;
    std::shared_ptr<websocket::Conn> conn;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      client = task->client;
      conn = task->conn;
    }
    bool failed = true;
    if (client && conn) {
      std::lock_guard<std::mutex> write_lock(client->mu);
      failed = !conn->WritePing({}).ok();
    }
    std::lock_guard<std::mutex> lock(state->mu);
    if (failed) {
      task->ended = true;
      task->client.reset();
      task->conn.reset();
    }
    if (task->ended || !task->waiting) {
      task->writing = false;
      return;
    }
    task->waiting = false;
  }
}

void TimerLoop(const std::shared_ptr<Pinger::State>& state) {
  std::unique_lock<std::mutex> lock(state->mu);
  while (!state->stopping) {
    if (state->queue.empty()) {
      state->cv.wait(lock);
      continue;
    }
    Clock::time_point due = state->queue.top().due;
    if (Clock::now() < due) {
      state->cv.wait_until(lock, due);
      continue;
    }
    auto entry = state->queue.top();
    state->queue.pop();
    const std::shared_ptr<Pinger::Task>& task = entry.task;
    if (task->ended) continue;  // the timer stops with its pinger
    // The next tick keeps the period, whatever this ping costs.
    Clock::time_point next = entry.due + state->period;
    if (next <= Clock::now()) next = Clock::now() + state->period;
    state->queue.push({next, task});
    if (task->writing) {
      task->waiting = true;  // at most one tick waits; later ones are dropped
      continue;
    }
    task->writing = true;
    Error err = sync::StartDetached([state, task] { WritePings(state, task); }, kPingStack);
    if (!err.ok()) task->writing = false;  // no thread now: this tick is dropped
  }
}

}  // namespace

Pinger::Done::Done(std::shared_ptr<State> state, std::shared_ptr<Task> task)
    : state_(std::move(state)), task_(std::move(task)) {}

void Pinger::Done::Fire() {
  if (!task_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    task_->ended = true;
    task_->client.reset();
    task_->conn.reset();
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

Pinger::Done Pinger::Start(std::shared_ptr<Client> client, std::shared_ptr<websocket::Conn> conn) {
  auto task = std::make_shared<Task>();
  task->client = std::move(client);
  task->conn = std::move(conn);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    bool first = state_->queue.empty() || state_->queue.top().due > Clock::now() + state_->period;
    state_->queue.push({Clock::now() + state_->period, task});
    if (first) state_->cv.notify_all();
  }
  return Done(state_, task);
}

}  // namespace tolvane::relay
