// RelayProcess: runs the real relay binary as a child process for end-to-end tests.
//
// Start() launches the binary with the given arguments and an explicit, otherwise empty
// environment. A reader thread collects the child's standard error into a list of lines (and
// its standard output into a text, which the relay is expected to leave empty) and reaps the
// child when both streams have ended. Waits block on a condition variable until the awaited
// line or the exit arrives, the child can produce nothing more, or the time-out passes.
//
// The child runs in a process group of its own and is killed when the test process ends
// (PR_SET_PDEATHSIG, set from one thread that forks every child and lives as long as the
// process, so that it may be started from any thread). The destructor kills the child's group
// (if the child is still running), reaps the child and joins the reader. Every member may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace tolvane::testing {

// The built relay binary, from the compile definition TOLVANE_BINARY of the test target. It
// is used as a default argument, so it is read in the caller's translation unit.
#ifdef TOLVANE_BINARY
#define TOLVANE_TESTING_RELAY_BINARY TOLVANE_BINARY
#else
#define TOLVANE_TESTING_RELAY_BINARY ""
#endif

struct RelayConfig {
  // The program to run; empty means the built relay binary.
  std::string binary = {};
  // argv[0] as the child sees it; empty means `binary`.
  std::string argv0 = {};
  std::vector<std::string> args = {};
  // The child's whole environment, as "NAME=value" entries.
  std::vector<std::string> env = {};
  // Resource limits (RLIMIT_*) set in the child before it runs the program.
  struct Limit {
    int resource;
    uint64_t soft, hard;
  };
  std::vector<Limit> limits = {};
};

class RelayProcess {
 public:
  using Duration = std::chrono::milliseconds;
  using LinePredicate = std::function<bool(std::string_view line)>;

  // Starts the child. On failure returns nullptr and, if `error` is given, sets it.
  static std::unique_ptr<RelayProcess> Start(
      RelayConfig config, Error* error = nullptr,
      std::string_view default_binary = TOLVANE_TESTING_RELAY_BINARY);

  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The port given to StartRelayOnFreePort, else 0.
  int port() const { return port_; }

  // Waits for a line of standard error (without its newline), at index `from` or later, that
  // satisfies `predicate` (or contains `substring`), and returns it. Returns nullopt when the
  // time-out passes or the child's standard error has ended without such a line. The
  // predicate runs under the fixture's lock: it must not call back into this object.
  std::optional<std::string> WaitForLine(const LinePredicate& predicate, Duration timeout,
                                         size_t from = 0);
  std::optional<std::string> WaitForLine(std::string_view substring, Duration timeout,
                                         size_t from = 0);
  // The same, giving the index of the line in Lines().
  std::optional<size_t> WaitForLineIndex(const LinePredicate& predicate, Duration timeout,
                                         size_t from = 0);

  // The lines of standard error so far; a last line without a newline appears once the stream
  // has ended.
  std::vector<std::string> Lines() const;
  // Everything the child wrote to standard error / standard output so far, byte for byte.
  std::string StderrText() const;
  std::string StdoutText() const;

  // Waits until the child has exited and been reaped; returns its wait status (use
  // WIFEXITED/WEXITSTATUS/WIFSIGNALED), or nullopt on time-out.
  std::optional<int> WaitForExit(Duration timeout);
  // The wait status if the child has already been reaped.
  std::optional<int> ExitStatus() const;

  // Sends SIGKILL to the child's process group unless the child has been reaped already. Does
  // not wait.
  void Kill();

  // The TCP ports on which the child holds listening sockets (IPv4 and IPv6), from /proc.
  std::vector<int> ListeningPorts() const;

 private:
  friend std::unique_ptr<RelayProcess> StartRelayOnFreePort(RelayConfig, Error*, std::string_view);
  RelayProcess(pid_t pid, UniqueFd err, UniqueFd out);
  void ReadLoop();

  const pid_t pid_;
  UniqueFd err_fd_;
  UniqueFd out_fd_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string err_text_;            // guarded by mu_
  std::string out_text_;            // guarded by mu_
  std::vector<std::string> lines_;  // guarded by mu_
  size_t line_start_ = 0;           // start of the unfinished line in err_text_; guarded by mu_
  bool streams_ended_ = false;      // guarded by mu_
  std::optional<int> status_;       // set when reaped; guarded by mu_

  std::thread reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then closed); 0 on failure. It is
// drawn at random from below the kernel's ephemeral range (ip_local_port_range), where no
// other process's connect or bind to port 0 can take it meanwhile; where that range leaves no
// room below it, the kernel picks one.
int FreeLoopbackPort();

// Connects to host:port over TCP (host is a numeric IPv4 or IPv6 address); an invalid fd on
// failure.
UniqueFd ConnectTcp(const std::string& host, int port);

// Runs `tolvane -addr 127.0.0.1 -port <free port>`, followed by `config.args`, with
// `config.env` as the environment; waits for the "[relay] starting on" line and then until a
// TCP connect to the port succeeds. If the child exits first (the port was taken meanwhile),
// tries again on another port. Returns nullptr (and sets `error`, if given) when it does not
// come up.
std::unique_ptr<RelayProcess> StartRelayOnFreePort(
    RelayConfig config = {}, Error* error = nullptr,
    std::string_view default_binary = TOLVANE_TESTING_RELAY_BINARY);

}  // namespace tolvane::testing
