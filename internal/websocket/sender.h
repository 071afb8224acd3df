// Sender: the process-wide writer threads that send what connections have queued.
//
// A Conn whose send queue holds bytes is armed: the Sender keeps a reference to it and asks one
// epoll instance to report, once, when its socket can take bytes; a writer thread then sends
// what the socket takes and arms the connection again if bytes are left. A watchdog thread
// looks at every armed connection a few times a second and fails those whose queue made no
// progress for their limit. There is no thread per write and no descriptor per connection.
//
// One Sender exists per process, made on first use and never destroyed; its threads run for the
// life of the process. Arm, Rearm and Disarm are called by Conn under the connection's send
// lock; lock order is that lock first, then the Sender's own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/base/error.h"

namespace tolvane::websocket {

class Conn;

class Sender {
 public:
  static Sender& Get();

  // Keeps a reference to `conn` and asks for one report when its socket `fd` can take bytes.
  // `first` when the socket is not known to the epoll instance yet.
  Error Arm(Conn* conn, int fd, bool first);
  // Asks for the next report, for a connection that stays armed.
  Error Rearm(Conn* conn, int fd);
  // Drops the reference. Returned so that the caller lets it go after releasing its own lock.
  std::shared_ptr<Conn> Disarm(Conn* conn);

 private:
  Sender();
  Error Watch(Conn* conn, int fd, int op);
  void WriterLoop();
  void WatchLoop();

  int epfd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;  // the watchdog waits for a first armed connection
  std::unordered_map<Conn*, std::shared_ptr<Conn>> armed_;
};

}  // namespace tolvane::websocket
