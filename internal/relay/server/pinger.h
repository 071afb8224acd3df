// Pinger: the keep-alive pings of every registered connection, driven by one timer thread.
//
// Start() begins one connection's pinger: its first ping is due one period after the start,
// then one every period. The timer thread writes each due ping through the Client, like every
// other writer; the write queues the ping frame and never waits for the peer, so a client that
// is slow to take its pings delays no other client's, and ticks cannot pile up. A pinger ends
// when its Done is fired or when a ping cannot be written because the connection has failed; a
// ping that could not be queued for want of memory is tried again at the next period. The
// pinger never closes the connection.
//
// The Pinger and every Done may be used from any thread. Destroying the Pinger stops the timer
// thread.
#pragma once

#include <chrono>
#include <memory>

#include "internal/relay/hub/client.h"
#include "internal/sync/thread.h"

namespace tolvane::relay {

class Pinger {
 public:
  struct Task;
  struct State;

  // The one-shot stop signal of one connection's pinger. Fire wakes the pinger at once and for
  // good (and drops its hold on the client); firing again does nothing. The destructor fires.
  class Done {
   public:
    Done() = default;
    Done(std::shared_ptr<State> state, std::shared_ptr<Task> task);
    Done(Done&&) = default;
    Done& operator=(Done&&) = default;
    ~Done() { Fire(); }
    void Fire();

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Task> task_;
  };

  explicit Pinger(std::chrono::milliseconds period);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  Done Start(std::shared_ptr<Client> client);

 private:
  std::shared_ptr<State> state_;
  sync::Thread timer_;
};

}  // namespace tolvane::relay
