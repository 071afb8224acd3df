/*
 * Runs the relay binary as a child process for tests and lets a test watch its output, exit and
 * listening ports. Start forks through one long-lived thread, and the RelayProcess it returns has
 * a reader thread that collects both output pipes, splits standard error into lines and finally
 * reaps the child. The waiting and reading methods look at what that thread stored, under mu_, and
 * waiters sleep on cv_ until it changes. StartRelayOnFreePort builds on this: it picks a port,
 * starts the relay, waits for its starting line and returns it once a TCP connect succeeds.
 */
#include "tests/support/relay_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <utility>

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

void Fail(Error* error, std::string text) {
  if (error != nullptr) *error = Error::New(std::move(text));
}

// The one thread that forks the children, made on first use and never ended: a child's parent-
// death signal follows the thread that forked it, not the process, so a child forked by a
// caller's own thread would be killed when that thread ends.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread runs to the end
    return *spawner;
  }

  // Runs `fork_child` (which forks, and in the child never returns) on the spawner's thread and
  // returns what it returned.
  pid_t Fork(const std::function<pid_t()>& fork_child) {
    // job_ is a one-place queue: a caller waits until it is empty, posts a pointer to its
    // function, then sleeps until the spawner's thread has taken that pointer out again. The
    // function therefore outlives its use, even though it is only borrowed.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return job_ == nullptr; });
    job_ = &fork_child;
    cv_.notify_all();
    // Waits for "no longer my job" and not for null, because another caller may have posted its
    // own job before this one wakes.
    cv_.wait(lock, [this, &fork_child] { return job_ != &fork_child; });
    return result_;
  }

 private:
  Spawner() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return job_ != nullptr; });
      // Runs with mu_ held, so forks happen one at a time. The child gets a copy of the locked
      // mutex, which is harmless only as long as it never comes back here.
      result_ = (*job_)();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<pid_t()>* job_ = nullptr;  // guarded by mu_
  pid_t result_ = -1;                            // guarded by mu_
};

}  // namespace

std::unique_ptr<RelayProcess> RelayProcess::Start(RelayConfig config, Error* error,
                                                  std::string_view default_binary) {
  if (config.binary.empty()) config.binary = std::string(default_binary);
  if (config.binary.empty()) {
    Fail(error, "no relay binary: TOLVANE_BINARY is not defined for this target");
    return nullptr;
  }
  // argv[0] may differ from the path executed; execve below still uses config.binary.
  if (config.argv0.empty()) config.argv0 = config.binary;

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  // argv and envp hold bare pointers into the strings of `config`, so these must not be changed or
  // moved until the fork is done.
  argv.push_back(config.argv0.data());
  for (std::string& a : config.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment is exactly config.env; nothing is inherited from the test process.
  std::vector<char*> envp;
  for (std::string& e : config.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // All descriptors are opened close-on-exec, so that children forked at the same time elsewhere
  // in the process do not keep a write end open after their exec, which would hold back
  // end-of-file from the reader.
  int err_pipe[2], out_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    Fail(error, ErrnoText("pipe2", errno));
    return nullptr;
  }
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    Fail(error, ErrnoText("pipe2", errno));
    return nullptr;
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) {
    Fail(error, ErrnoText("open /dev/null", errno));
    return nullptr;
  }

  const pid_t parent = ::getpid();
  // errno belongs to a thread and fork runs on the spawner's, so its value is carried back to the
  // caller in this variable.
  int fork_errno = 0;
  const pid_t pid = Spawner::Get().Fork([&]() -> pid_t {
    const pid_t forked = ::fork();
    if (forked != 0) {
      fork_errno = errno;
      return forked;
    }
    // The child: die with the test process (the spawner's thread lives as long as it), in a
    // process group of its own, so that what is sent to the test's group (a terminal's or a
    // job's signals) is not sent to it; take default signal dispositions (an ignored SIGPIPE
    // would otherwise be inherited), wire up the three streams and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    // A blocked signal mask survives execve just as ignored signals do, so it is cleared as well.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 makes the copies at 0, 1 and 2 without the close-on-exec flag, so they stay open across
    // the exec.
    if (::dup2(null_in.get(), 0) < 0 || ::dup2(out_write.get(), 1) < 0 ||
        ::dup2(err_write.get(), 2) < 0) {
      ::_exit(127);
    }
    // Limits come after the streams are wired, so that a failure can be reported on the standard
    // error pipe and the limits do not affect the steps above.
    for (const RelayConfig::Limit& l : config.limits) {
      rlimit lim{static_cast<rlim_t>(l.soft), static_cast<rlim_t>(l.hard)};
      if (::setrlimit(l.resource, &lim) != 0) {
        static const char kLimitMsg[] = "relay_process: setrlimit failed\n";
        ssize_t ignored = ::write(2, kLimitMsg, sizeof kLimitMsg - 1);
        (void)ignored;
        ::_exit(127);
      }
    }
    ::execve(config.binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. Start has no other sign of this: it still returns a process,
    // whose standard error holds this text and whose exit code is 127.
    static const char kMsg[] = "relay_process: execve failed\n";
    ssize_t ignored = ::write(2, kMsg, sizeof kMsg - 1);
    (void)ignored;
    ::_exit(127);
  });
  if (pid < 0) {
    Fail(error, ErrnoText("fork", fork_errno));
    return nullptr;
  }
  return std::unique_ptr<RelayProcess>(
      new RelayProcess(pid, std::move(err_read), std::move(out_read)));
}

RelayProcess::RelayProcess(pid_t pid, UniqueFd err, UniqueFd out)
    : pid_(pid), err_fd_(std::move(err)), out_fd_(std::move(out)) {
  reader_ = std::thread([this] { ReadLoop(); });
}

// Kill must come first: the reader ends only after the streams have closed and the child has
// exited, so joining it with the relay still running would block.
RelayProcess::~RelayProcess() {
  Kill();
  if (reader_.joinable()) reader_.join();
}

void RelayProcess::ReadLoop() {
  char buf[4096];
  bool err_open = true, out_open = true;
  while (err_open || out_open) {
    // poll skips entries with a negative descriptor, so a stream that has ended no longer wakes
    // the loop.
    pollfd fds[2] = {{err_open ? err_fd_.get() : -1, POLLIN, 0},
                     {out_open ? out_fd_.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // The read is done before taking mu_, so that waiters are not held up by it. A hang-up
      // without data also gets here and shows as a read of 0.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        (i == 0 ? err_open : out_open) = false;
        // A last line without a newline is still delivered at end-of-file. If the text ended in a
        // newline, line_start_ equals its size and no empty line is added.
        if (i == 0 && line_start_ < err_text_.size()) {
          lines_.push_back(err_text_.substr(line_start_));
          line_start_ = err_text_.size();
        }
      } else if (i == 1) {
        out_text_.append(buf, static_cast<size_t>(n));
      } else {
        err_text_.append(buf, static_cast<size_t>(n));
        // line_start_ is the offset in err_text_ of the first character not yet put into a line.
        // With "ab\ncd" read, "ab" is stored, line_start_ becomes 3 and "cd" waits for more input.
        for (size_t nl; (nl = err_text_.find('\n', line_start_)) != std::string::npos;) {
          lines_.push_back(err_text_.substr(line_start_, nl - line_start_));
          line_start_ = nl + 1;
        }
      }
      cv_.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    streams_ended_ = true;
    cv_.notify_all();
  }
  // Wait for the exit without reaping, so that Kill (under mu_) never signals a reused pid.
  siginfo_t info;
  // This wait is outside mu_, so other methods stay usable while the child lives on with its
  // streams closed.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  // The child has already exited, so the reaping below is quick. Doing it and setting status_
  // under one lock means that Kill sees either an unreaped child or a status, never the gap
  // between.
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // This is the raw wait status, to be read with WIFEXITED and its like: an exit code of 127 is
  // stored as 32512, death by SIGKILL as 9.
  status_ = status;
  cv_.notify_all();
}

// Tests each line once, from index `from` on, as lines arrive. The predicate runs with mu_ held,
// so it must not call methods of this object that lock it.
std::optional<size_t> RelayProcess::WaitForLineIndex(const LinePredicate& predicate,
                                                     Duration timeout, size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  size_t next = from;
  while (true) {
    for (; next < lines_.size(); ++next) {
      if (predicate(lines_[next])) return next;
    }
    // Checked after the scan, so the lines that came just before the streams closed are still
    // tested.
    if (streams_ended_) return std::nullopt;
    // A timeout ends the wait only when no untested line is left; lines that arrived right at the
    // deadline get one more pass.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> RelayProcess::WaitForLine(const LinePredicate& predicate,
                                                     Duration timeout, size_t from) {
  std::optional<size_t> index = WaitForLineIndex(predicate, timeout, from);
  if (!index) return std::nullopt;
  // The lock was released in between, but lines_ only grows at its end, so the index still names
  // the same line.
  std::lock_guard<std::mutex> lock(mu_);
  return lines_[*index];
}

std::optional<std::string> RelayProcess::WaitForLine(std::string_view substring, Duration timeout,
                                                     size_t from) {
  return WaitForLine(
      [substring](std::string_view line) { return line.find(substring) != line.npos; }, timeout,
      from);
}

std::vector<std::string> RelayProcess::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string RelayProcess::StderrText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_text_;
}

std::string RelayProcess::StdoutText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_text_;
}

std::optional<int> RelayProcess::WaitForExit(Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // A timeout is not told apart here: status_ is simply still empty, and that is what the caller
  // gets.
  cv_.wait_for(lock, timeout, [this] { return status_.has_value(); });
  return status_;
}

std::optional<int> RelayProcess::ExitStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

// Only sends the signal; the reader thread reaps the child, so use WaitForExit to see the end. The
// plain pid is the fallback for the moment before the child has made its own group.
void RelayProcess::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  // The child's whole process group: whatever it started goes with it. Until the child is
  // reaped its pid names it and its group.
  if (!status_ && ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

// The socket tables cover the child's whole network namespace, so their rows are matched by inode
// against the sockets the child has open. Once its /proc entry is gone the result is empty.
std::vector<int> RelayProcess::ListeningPorts() const {
  // Inodes of the child's sockets.
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64];
      std::string path = fd_dir + "/" + entry->d_name;
      ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<size_t>(n));
      if (link.starts_with("socket:[") && link.ends_with("]")) {
        // For "socket:[12345]", 14 characters long, this takes 5 characters from offset 8:
        // "12345".
        inodes.insert(std::string(link.substr(8, link.size() - 9)));
      }
    }
    ::closedir(dir);
  }
  // Lines of the socket tables: "sl local_address rem_address st ... inode ...", with the
  // local address as HEX:PORTHEX and state 0A for LISTEN.
  std::vector<int> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is in hexadecimal: "0100007F:1F90" gives 8080. A port listened on over both IPv4
      // and IPv6 is listed twice.
      ports.push_back(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

namespace {

// Binds a TCP socket to 127.0.0.1:port (0: the kernel picks) and returns the port bound, or 0.
int BindLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

// Returns 0 when no port could be bound. The port is only probed, not reserved, so another process
// may take it before the caller does.
int FreeLoopbackPort() {
  // Ports from 10000 up to the ephemeral range's first one.
  int low = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low)) low = 0;
  constexpr int kFirst = 10000;
  // Ports below the ephemeral range are preferred, as the kernel does not hand them out by itself
  // to outgoing connections. With a range starting at 32768 the draw is from 10000 to 32767; with
  // fewer than 1000 ports to draw from, the kernel picks.
  if (low - kFirst >= 1000) {
    static std::mutex mu;
    static std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 64; ++attempt) {
      int port;
      {
        // The lock covers only the shared generator; the bind attempt needs none.
        std::lock_guard<std::mutex> lock(mu);
        port = std::uniform_int_distribution<int>(kFirst, low - 1)(rng);
      }
      if (BindLoopback(port) == port) return port;
    }
  }
  return BindLoopback(0);
}

// Takes numeric IPv4 or IPv6 addresses only: inet_pton resolves no names, so "localhost" gives an
// invalid descriptor, as does a failed connect.
UniqueFd ConnectTcp(const std::string& host, int port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return UniqueFd();
  }
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return UniqueFd();
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return UniqueFd();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::unique_ptr<RelayProcess> StartRelayOnFreePort(RelayConfig config, Error* error,
                                                   std::string_view default_binary) {
  constexpr int kAttempts = 5;
  constexpr auto kStartTimeout = std::chrono::seconds(30);
  std::string last_failure = "no attempt made";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int port = FreeLoopbackPort();
    if (port == 0) {
      last_failure = ErrnoText("finding a free loopback port", errno);
      continue;
    }
    // Each attempt starts from a fresh copy, so the port arguments of an earlier one do not pile
    // up.
    RelayConfig run = config;
    run.args = {"-addr", "127.0.0.1", "-port", std::to_string(port)};
    run.args.insert(run.args.end(), config.args.begin(), config.args.end());
    Error start_error;
    std::unique_ptr<RelayProcess> relay = RelayProcess::Start(run, &start_error, default_binary);
    // A failed Start is final, since another port would not change it.
    if (!relay) {
      Fail(error, start_error.text());
      return nullptr;
    }
    auto describe = [&relay](std::string what) {
      return what + "; its standard error so far:\n" + relay->StderrText();
    };
    if (!relay->WaitForLine("[relay] starting on", kStartTimeout)) {
      last_failure = describe("the relay did not log \"[relay] starting on\"");
      // Leaving this iteration destroys `relay`, which kills and joins it before the next attempt.
      // A relay that still runs but stays silent is not retried.
      if (relay->WaitForExit(std::chrono::seconds(5))) continue;  // it ended: try another port
      break;
    }
    // Listening follows the line at once; retry the connect with a short back-off.
    const auto deadline = Clock::now() + kStartTimeout;
    // The pauses go 1, 2, 4, 8, 16, 32 and then 50 ms, so a quick start is noticed early without a
    // busy loop.
    auto backoff = std::chrono::milliseconds(1);
    bool exited = false;
    while (Clock::now() < deadline) {
      // Checking for an exit on every round ends the wait early, instead of trying a dead relay
      // until the deadline.
      if (relay->ExitStatus()) {
        exited = true;
        break;
      }
      if (ConnectTcp("127.0.0.1", port).valid()) {
        relay->port_ = port;
        return relay;
      }
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    }
    last_failure = describe(exited ? "the relay exited before accepting connections"
                                   : "no TCP connect to port " + std::to_string(port));
    if (!exited) break;
  }
  Fail(error, last_failure);
  return nullptr;
}

}  // namespace tolvane::testing
