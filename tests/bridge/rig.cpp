#include "tests/bridge/rig.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include "tests/bridge/vhci_client.h"

namespace tolvane::usbiptest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RelayConfig;
using testing::RelayProcess;

// The environment of every child: a search path, and the sanitizers' settings of the test
// run (suppressions, halt_on_error) when it has them.
std::vector<std::string> ChildEnv() {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// A prefix takes over as the program and the real binary becomes one of its arguments: {"taskset",
// "-c", "0-6"} runs taskset with -c 0-6, then the binary, then args.
RelayConfig WithPrefix(const std::vector<std::string>& prefix, const std::string& binary,
                       std::vector<std::string> args) {
  RelayConfig c;
  if (prefix.empty()) {
    c.binary = binary;
    c.args = std::move(args);
  } else {
    c.binary = prefix[0];
    c.args.assign(prefix.begin() + 1, prefix.end());
    c.args.push_back(binary);
    c.args.insert(c.args.end(), args.begin(), args.end());
  }
  c.env = ChildEnv();
  return c;
}

int PortAfterColon(const std::string& line) {
  size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

}  // namespace

std::optional<std::string> HttpGet(int port, const std::string& path) {
  UniqueFd fd = testing::ConnectTcp("127.0.0.1", port);
  if (!fd.valid()) return std::nullopt;
  // Connection: close lets the read loop below take the end of the connection for the end of the
  // body, so no length header has to be parsed.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!WriteAll(fd.get(), req)) return std::nullopt;
  std::string reply;
  char buf[16384];
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    // Waiting a second at most keeps the deadline in force when the server sends nothing.
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  size_t body = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
  return reply.substr(body + 4);
}

std::unique_ptr<Rig> Rig::Start(RigConfig config, std::string* error) {
  static std::atomic<int> rigs{0};
  std::unique_ptr<Rig> rig(new Rig());
  rig->config_ = std::move(config);
  // The pid keeps test processes running side by side apart, the counter the rigs within one
  // process: the second rig of process 4242 gets "4242-2".
  rig->tag_ = std::to_string(::getpid()) + "-" + std::to_string(++rigs);
  rig->key_ = "bridge-test-key-" + rig->tag_ + "-";
  // Pads to a fixed 40 characters: with the tag "4242-2" the text before is 23 long and 17 times k
  // follows.
  rig->key_.resize(40, 'k');
  rig->usbipd_ = StubUsbipd::Start(rig->config_.devices);
  if (!rig->usbipd_) {
    *error = "the stand-in usbipd did not start";
    return nullptr;
  }
  if (!rig->StartRelay(0, error)) return nullptr;
  rig->share_ =
      rig->StartBridge({"share", "-usbipd", "127.0.0.1:" + std::to_string(rig->usbipd_->port()),
                        "-id", "share-" + rig->tag_, "-name", "stand-in desk"},
                       error);
  if (!rig->share_ || !rig->StartUse(error)) return nullptr;
  return rig;
}

Rig::~Rig() {
  // The bridges first, so that they do not log the relay's end.
  use_.reset();
  share_.reset();
  relay_.reset();
}

// Port 0 means a newly picked port on each attempt; any other value is used as it is. The start
// counts only when the relay has logged its start, named its metrics port if asked to, and
// accepted a connection.
bool Rig::StartRelay(int port, std::string* error) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int p = port != 0 ? port : testing::FreeLoopbackPort();
    std::vector<std::string> args = {"-addr", "127.0.0.1", "-port", std::to_string(p)};
    if (config_.metrics) args.insert(args.end(), {"-metrics-addr", "127.0.0.1:0"});
    Error err;
    if (relay_) old_logs_ += "--- relay\n" + relay_->StderrText();
    relay_ =
        RelayProcess::Start(WithPrefix(config_.relay_prefix, config_.relay_binary, args), &err);
    if (!relay_) {
      *error = "relay: " + err.text();
      return false;
    }
    if (!relay_->WaitForLine("[relay] starting on", 30s)) {
      *error = "the relay did not start: " + relay_->StderrText();
      // A relay that exits on a picked port gets another try with a new one, since somebody else
      // may have bound it in between.
      if (relay_->WaitForExit(5s) && port == 0) continue;
      if (relay_->ExitStatus() && port != 0 && attempt < 4) {
        std::this_thread::sleep_for(200ms);  // the old relay's port is not free yet
        continue;
      }
      return false;
    }
    if (config_.metrics) {
      auto line = relay_->WaitForLine("[relay] metrics listening on", 30s);
      if (!line) {
        *error = "no metrics line: " + relay_->StderrText();
        return false;
      }
      // The relay chooses this port itself (it was given 0), so it can change with each restart
      // and is read again each time.
      metrics_port_ = PortAfterColon(*line);
    }
    const auto deadline = Clock::now() + 30s;
    // The start line alone does not prove that the port accepts, so a real connection is tried
    // until one succeeds, the relay exits or the time is up.
    while (Clock::now() < deadline && !relay_->ExitStatus()) {
      if (testing::ConnectTcp("127.0.0.1", p).valid()) {
        // Stored only on success, so RestartRelay still finds the last working port after a failed
        // start.
        relay_port_ = p;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    *error = "the relay does not accept: " + relay_->StderrText();
    if (port != 0) return false;
  }
  return false;
}

std::unique_ptr<RelayProcess> Rig::StartBridge(const std::vector<std::string>& args,
                                               std::string* error) {
  // The subcommand has to stay first: {"share", "-usbipd", X} becomes share -relay URL -usbipd X.
  std::vector<std::string> all = {args[0], "-relay",
                                  "ws://127.0.0.1:" + std::to_string(relay_port_) + "/ws"};
  all.insert(all.end(), args.begin() + 1, args.end());
  RelayConfig c = WithPrefix(config_.bridge_prefix, config_.bridge_binary, all);
  // Both bridges get the same key, which puts them in one group; another rig's key differs by its
  // tag.
  c.env.push_back("TOLVANE_KEY=" + key_);
  Error err;
  auto p = RelayProcess::Start(c, &err);
  if (!p) *error = "tolvane-bridge " + args[0] + ": " + err.text();
  return p;
}

bool Rig::StartUse(std::string* error) {
  // A port picked free may be taken by another process before the bridge binds it: then the
  // bridge exits, and a first start tries another port.
  const bool pick = use_port_ == 0;
  // On a restart use_port_ is already set and must not change, so there is a single attempt.
  for (int attempt = 0; attempt < (pick ? 5 : 1); ++attempt) {
    if (pick) use_port_ = testing::FreeLoopbackPort();
    if (use_) old_logs_ += "--- use\n" + use_->StderrText();
    use_ = StartBridge({"use", "-listen", "127.0.0.1:" + std::to_string(use_port_), "-id",
                        "use-" + tag_, "-name", "stand-in laptop"},
                       error);
    if (!use_) return false;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto ports = use_->ListeningPorts();
      if (std::find(ports.begin(), ports.end(), use_port_) != ports.end()) return true;
      if (use_->ExitStatus()) break;
      std::this_thread::sleep_for(10ms);
    }
    *error = "the use-bridge does not listen on " + std::to_string(use_port_) + ": " +
             use_->StderrText();
    // Another port can only help a bridge that has exited; one that runs without listening ends
    // the start.
    if (!use_->ExitStatus()) return false;
  }
  return false;
}

// Returns after the exit, so that a following RestartRelay does not compete with the old process
// for the port. The process object stays, because StartRelay still takes its log.
void Rig::KillRelay() {
  relay_->Kill();
  relay_->WaitForExit(30s);
}

bool Rig::RestartRelay(std::string* error) { return StartRelay(relay_port_, error); }

bool Rig::RestartUse(std::string* error) {
  use_->Kill();
  use_->WaitForExit(30s);
  return StartUse(error);
}

std::optional<long> Rig::Tunnels() {
  auto body = HttpGet(metrics_port_, "/metrics");
  if (!body) return std::nullopt;
  // The leading newline and the trailing space pin the match to the sample line: "tolvane_tunnels
  // 3" gives 3, while a "# TYPE tolvane_tunnels gauge" line is passed over. The newline put before
  // the body lets its first line match too.
  static const std::string kName = "\ntolvane_tunnels ";
  const std::string text = "\n" + *body;
  size_t at = text.find(kName);
  if (at == std::string::npos) return std::nullopt;
  return std::atol(text.c_str() + at + kName.size());
}

bool Rig::WaitTunnels(long n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // A failed scrape is nullopt, which equals no number, so it simply leads to another try. The
    // check comes before the deadline, so even a zero timeout gets one scrape.
    if (Tunnels() == n) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<std::vector<Device>> Rig::WaitForDevices(size_t n,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto list = ListDevices(use_port_);
    if (list && list->size() == n) return list;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::string Rig::LocalBusId(const std::vector<Device>& listed, const std::string& busid) const {
  for (const StubDevice& s : config_.devices) {
    if (s.device.busid != busid) continue;
    for (const Device& d : listed) {
      // The bridge lists devices under bus ids of its own, so the numbers identify them: with the
      // default devices "1-1" is the entry with busnum 1, devnum 2 and product 0x6001.
      if (d.busnum == s.device.busnum && d.devnum == s.device.devnum &&
          d.id_product == s.device.id_product) {
        return d.busid;
      }
    }
  }
  return "";
}

std::string Rig::Logs() const {
  std::string all = old_logs_;
  if (relay_) all += "--- relay\n" + relay_->StderrText();
  if (share_) all += "--- share\n" + share_->StderrText();
  if (use_) all += "--- use\n" + use_->StderrText();
  return all;
}

std::string Rig::Faults() const {
  std::string found;
  std::string all = Logs();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    // The first text is part of the sanitizers' report names, such as AddressSanitizer; the second
    // is how UBSan words its findings.
    if (line.find("Sanitizer") != line.npos || line.find("runtime error:") != line.npos) {
      found += std::string(line) + "\n";
    }
    start = end + 1;
  }
  return found;
}

}  // namespace tolvane::usbiptest
