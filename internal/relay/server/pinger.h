// Pinger: the keep-alive pings of every registered connection, driven by one timer thread.
//
// Start() begins one connection's pinger: its first ping is due one period after the start,
// then one every period. A due ping is handed to a short-lived thread that takes the client's
// write lock and writes the ping frame, so a client that is slow to take its ping never delays
// another client's. Ticks never pile up: while a connection's ping is being written, at most
// one further tick waits and later ones are dropped. A pinger ends when its Done is fired or
// when a ping cannot be written; it never closes the connection.
//
// The Pinger and every Done may be used from any thread. Destroying the Pinger stops the timer
// thread; pings already being written finish on their own threads.
#pragma once

#include <chrono>
#include <memory>

#include "internal/relay/hub/hub.h"
#include "internal/sync/thread.h"
#include "internal/websocket/websocket.h"

namespace tolvane::relay {

class Pinger {
 public:
  struct Task;
  struct State;

  // The one-shot stop signal of one connection's pinger. Fire wakes the pinger at once and for
  // good (and drops its hold on the client and the connection); firing again does nothing. The
  // destructor fires.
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

  Done Start(std::shared_ptr<Client> client, std::shared_ptr<websocket::Conn> conn);

 private:
  std::shared_ptr<State> state_;
  sync::Thread timer_;
};

}  // namespace tolvane::relay
