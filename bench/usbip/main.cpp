// tolvane_usbip_bench: USB/IP through the bridge against USB/IP straight over TCP.
//
//   tolvane_usbip_bench --relay BIN --bridge BIN [--duration S] [--sizes 16k,64k]
//                       [--in-flight 8] [--rtt-size 512] [--targets direct,tolvane]
//                       [--bridge-cpus LIST] [--relay-cpus LIST]
//
// The stand-in usbipd and the stand-in for vhci-hcd's side of the tests (tests/bridge) run in
// this process. Target "direct": the client imports straight from the stand-in usbipd over
// loopback TCP. Target "tolvane": it imports from a use-bridge, which carries the stream
// through a relay and a share-bridge to the stand-in (all three real processes, started here;
// with --bridge-cpus / --relay-cpus under `taskset -c`). Cases, each on a fresh import, and
// each run against every target in turn so that the ratios hold on a busy machine:
//   - bulk IN and OUT on the stand-in's pattern endpoint with URBs of each size, `--in-flight`
//     submitted at a time, for `--duration` seconds: MB/s (10^6 bytes of URB data) and URBs/s;
//   - round trips, one IN of `--rtt-size` bytes in flight: round trips/s, p50 and p99.
// Every IN byte is checked against the pattern here and every OUT byte by the stand-in, and
// every reply's seqnum against the order sent; a result with anything wrong says "ok":false
// and the program exits 1. One JSON object per line on standard output.
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/rig.h"
#include "tests/bridge/stub_usbipd.h"
#include "tests/bridge/usbip_wire.h"
#include "tests/bridge/vhci_client.h"
#include "tests/support/relay_process.h"

namespace tolvane::usbiptest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string relay, bridge;
  double duration = 2.0;
  std::vector<uint32_t> sizes{16384, 65536};
  int in_flight = 8;
  uint32_t rtt_size = 512;
  std::vector<std::string> targets{"direct", "tolvane"};
  std::string bridge_cpus, relay_cpus;
};

struct Imported {
  UniqueFd fd;
  uint32_t devid = 0;
  std::string error;
};

// OP_REQ_IMPORT of the stand-in's "1-1" as `busid` on `port`.
Imported Import(int port, const std::string& busid) {
  Imported r;
  r.fd = testing::ConnectTcp("127.0.0.1", port);
  if (!r.fd.valid()) {
    r.error = "connect failed";
    return r;
  }
  std::string req = EncodeOpHeader({kVersion, kOpReqImport, 0});
  PutFixed(req, busid, kBusIdSize);
  UsbipReader reader(r.fd.get(), kOpHeaderSize + kDeviceSize);
  if (!WriteAll(r.fd.get(), req) || !reader.Fill(kOpHeaderSize, 30s)) {
    r.error = "no OP_REP_IMPORT";
    return r;
  }
  OpHeader op = DecodeOpHeader(reader.data());
  if (op.code != kOpRepImport || op.status != kStOk ||
      !reader.Fill(kOpHeaderSize + kDeviceSize, 30s)) {
    r.error = "import refused, status " + std::to_string(op.status);
    return r;
  }
  r.devid = DecodeDevice(reader.data() + kOpHeaderSize, nullptr).devid();
  return r;
}

struct Result {
  bool ok = true;
  std::string error;
  uint64_t urbs = 0, bytes = 0;
  double seconds = 0;
  std::vector<double> rtt_us;
};

// One IN URB of `size` bytes on endpoint 2 at a time for `duration` seconds, submitted and
// answered on this thread: each round trip's time.
Result RoundTrips(int fd, uint32_t devid, uint32_t size, double duration) {
  const Pattern& pattern = Pattern::Get();
  Result res;
  UsbipReader reader(fd, 1 << 20);
  uint64_t offset = 0;
  const auto start = Clock::now();
  const auto stop =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  for (uint32_t seq = 1; Clock::now() < stop; ++seq) {
    const auto sent = Clock::now();
    bool match = true;
    if (!WriteAll(fd, EncodeUrbHeader(Submit(seq, devid, kDirIn, 2, size))) ||
        !reader.Fill(kUrbHeaderSize, 30s)) {
      res.ok = false;
      res.error = "no reply to URB " + std::to_string(seq);
      break;
    }
    UrbHeader h = DecodeUrbHeader(reader.data());
    reader.Consume(kUrbHeaderSize);
    if (h.command != kRetSubmit || h.seqnum != seq || h.status() != 0 ||
        h.actual_length() != size ||
        !reader.Skip(size, 30s,
                     [&](const uint8_t* p, size_t n) {
                       match = match && pattern.Matches(offset, p, n);
                       offset += n;
                     }) ||
        !match) {
      res.ok = false;
      res.error = "URB " + std::to_string(seq) + ": a wrong reply";
      break;
    }
    res.rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    ++res.urbs;
    res.bytes += size;
  }
  res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return res;
}

// Keeps `in_flight` URBs of `size` bytes submitted on endpoint 2 for `duration` seconds, then
// waits for every reply: a writer thread submits while this thread reads and checks.
Result Pump(int fd, uint32_t devid, uint32_t direction, uint32_t size, int in_flight,
            double duration) {
  const Pattern& pattern = Pattern::Get();
  Result res;
  sem_t credits;
  ::sem_init(&credits, 0, static_cast<unsigned>(in_flight));
  std::atomic<uint32_t> submitted{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto stop =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  std::thread writer([&] {
    uint64_t offset = 0;
    for (uint32_t seq = 1;; ++seq) {
      while (::sem_wait(&credits) != 0) {
      }
      if (failed || Clock::now() >= stop) break;
      std::string head = EncodeUrbHeader(Submit(seq, devid, direction, 2, size));
      iovec v[4] = {{head.data(), head.size()}};
      int n = 1;
      if (direction == kDirOut) {
        n += pattern.Slices(offset, size, v + 1);
        offset += size;
      }
      if (!WriteAllV(fd, v, n)) {
        failed = true;
        break;
      }
      submitted.store(seq);
    }
    submitted.store(submitted.load() | 0x80000000u);  // done: the top bit marks the count final
  });
  UsbipReader reader(fd, 1 << 20);
  uint64_t in_offset = 0;
  for (uint32_t expect = 1;; ++expect) {
    // Wait until URB `expect` is submitted, or the writer has stopped short of it.
    uint32_t s = submitted.load();
    while ((s & 0x80000000u) == 0 && expect > s) {
      std::this_thread::yield();
      s = submitted.load();
    }
    if (expect > (s & 0x7fffffffu)) break;
    if (!reader.Fill(kUrbHeaderSize, 30s)) {
      res.ok = false;
      res.error = "no reply to URB " + std::to_string(expect);
      break;
    }
    UrbHeader h = DecodeUrbHeader(reader.data());
    reader.Consume(kUrbHeaderSize);
    if (h.command != kRetSubmit || h.seqnum != expect || h.status() != 0 ||
        h.actual_length() != size) {
      res.ok = false;
      res.error = "URB " + std::to_string(expect) + ": reply " + std::to_string(h.command) +
                  " seqnum " + std::to_string(h.seqnum) + " status " + std::to_string(h.status()) +
                  " length " + std::to_string(h.actual_length());
      break;
    }
    if (direction == kDirIn) {
      bool match = true;
      if (!reader.Skip(size, 30s, [&](const uint8_t* p, size_t n) {
            match = match && pattern.Matches(in_offset, p, n);
            in_offset += n;
          })) {
        res.ok = false;
        res.error = "IN data cut short";
        break;
      }
      if (!match) {
        res.ok = false;
        res.error = "IN data differs from the pattern";
        break;
      }
    }
    ++res.urbs;
    res.bytes += size;
    ::sem_post(&credits);
  }
  res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  failed = failed || !res.ok;
  for (int i = 0; i < in_flight + 1; ++i) ::sem_post(&credits);
  writer.join();
  ::sem_destroy(&credits);
  if (failed && res.ok) {
    res.ok = false;
    res.error = "write failed";
  }
  return res;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

uint32_t ParseSize(const std::string& s) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (end != nullptr && (*end == 'k' || *end == 'K')) v *= 1024;
  return static_cast<uint32_t>(v);
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "tolvane_usbip_bench: %s\n"
               "usage: tolvane_usbip_bench --relay BIN --bridge BIN [--duration S]\n"
               "         [--sizes 16k,64k] [--in-flight 8] [--rtt-size 512]\n"
               "         [--targets direct,tolvane] [--bridge-cpus LIST] [--relay-cpus LIST]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("no value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--relay")
      o.relay = value();
    else if (a == "--bridge")
      o.bridge = value();
    else if (a == "--duration")
      o.duration = std::atof(value().c_str());
    else if (a == "--in-flight")
      o.in_flight = std::atoi(value().c_str());
    else if (a == "--rtt-size")
      o.rtt_size = ParseSize(value());
    else if (a == "--targets")
      o.targets = Split(value());
    else if (a == "--bridge-cpus")
      o.bridge_cpus = value();
    else if (a == "--relay-cpus")
      o.relay_cpus = value();
    else if (a == "--sizes") {
      o.sizes.clear();
      for (const std::string& s : Split(value())) o.sizes.push_back(ParseSize(s));
    } else if (a == "-h" || a == "--help") {
      Usage("USB/IP bulk and round trips, direct and through the bridges");
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  if (o.in_flight < 1 || o.in_flight > 1024 || o.duration <= 0 || o.sizes.empty()) {
    Usage("bad --in-flight, --duration or --sizes");
  }
  for (uint32_t s : o.sizes) {
    if (s == 0 || s > (1u << 20)) Usage("sizes from 1 byte to 1 MiB");
  }
  return o;
}

int Main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  bool want_bridge = std::find(o.targets.begin(), o.targets.end(), "tolvane") != o.targets.end();
  std::unique_ptr<StubUsbipd> direct = StubUsbipd::Start(StubUsbipd::DefaultDevices());
  std::unique_ptr<Rig> rig;
  std::string local_busid;
  if (!direct) {
    std::fprintf(stderr, "tolvane_usbip_bench: the stand-in usbipd did not start\n");
    return 1;
  }
  if (want_bridge) {
    if (o.relay.empty() || o.bridge.empty()) Usage("--relay and --bridge name the programs");
    RigConfig c;
    c.relay_binary = o.relay;
    c.bridge_binary = o.bridge;
    c.metrics = false;
    if (!o.bridge_cpus.empty()) c.bridge_prefix = {"/usr/bin/taskset", "-c", o.bridge_cpus};
    if (!o.relay_cpus.empty()) c.relay_prefix = {"/usr/bin/taskset", "-c", o.relay_cpus};
    std::string error;
    rig = Rig::Start(c, &error);
    if (!rig) {
      std::fprintf(stderr, "tolvane_usbip_bench: %s\n", error.c_str());
      return 1;
    }
    auto listed = rig->WaitForDevices(4, 60s);
    if (!listed) {
      std::fprintf(stderr, "tolvane_usbip_bench: the use-bridge lists no devices\n%s",
                   rig->Logs().c_str());
      return 1;
    }
    local_busid = rig->LocalBusId(*listed, "1-1");
  }

  int status = 0;
  // One case against every target in turn.
  auto run = [&](const std::string& what, uint32_t direction, uint32_t size, int in_flight) {
    for (const std::string& target : o.targets) {
      const bool via = target == "tolvane";
      StubUsbipd& usbipd = via ? rig->usbipd() : *direct;
      usbipd.WaitOpenImports(0, 30s);  // the previous case's import is released
      Imported imp = via ? Import(rig->use_port(), local_busid) : Import(direct->port(), "1-1");
      Result r;
      if (!imp.error.empty()) {
        r.ok = false;
        r.error = imp.error;
      } else {
        r = in_flight == 1 ? RoundTrips(imp.fd.get(), imp.devid, size, o.duration)
                           : Pump(imp.fd.get(), imp.devid, direction, size, in_flight, o.duration);
      }
      imp.fd.Reset();
      if (usbipd.Faults() != 0) {
        r.ok = false;
        r.error = "the stand-in usbipd saw a malformed stream";
      }
      char line[768];
      const double secs = r.seconds > 0 ? r.seconds : 1;
      if (what == "usbip_rtt") {
        std::snprintf(line, sizeof line,
                      "{\"scenario\":\"usbip_rtt\",\"target\":\"%s\",\"size\":%u,"
                      "\"round_trips\":%llu,\"rtt_s\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,"
                      "\"ok\":%s%s%s%s}",
                      target.c_str(), size, static_cast<unsigned long long>(r.urbs),
                      static_cast<double>(r.urbs) / secs, Quantile(r.rtt_us, 0.5),
                      Quantile(r.rtt_us, 0.99), r.ok ? "true" : "false",
                      r.ok ? "" : ",\"error\":\"", r.ok ? "" : r.error.c_str(), r.ok ? "" : "\"");
      } else {
        std::snprintf(line, sizeof line,
                      "{\"scenario\":\"usbip_bulk\",\"target\":\"%s\",\"dir\":\"%s\",\"size\":%u,"
                      "\"in_flight\":%d,\"urbs\":%llu,\"mb_s\":%.1f,\"urbs_s\":%.1f,"
                      "\"ok\":%s%s%s%s}",
                      target.c_str(), direction == kDirIn ? "in" : "out", size, in_flight,
                      static_cast<unsigned long long>(r.urbs),
                      static_cast<double>(r.bytes) / secs / 1e6, static_cast<double>(r.urbs) / secs,
                      r.ok ? "true" : "false", r.ok ? "" : ",\"error\":\"",
                      r.ok ? "" : r.error.c_str(), r.ok ? "" : "\"");
      }
      std::printf("%s\n", line);
      std::fflush(stdout);
      if (!r.ok) status = 1;
    }
  };
  for (uint32_t size : o.sizes) {
    run("usbip_bulk", kDirIn, size, o.in_flight);
    run("usbip_bulk", kDirOut, size, o.in_flight);
  }
  run("usbip_rtt", kDirIn, o.rtt_size, 1);
  if (rig && !rig->Faults().empty()) {
    std::fprintf(stderr, "tolvane_usbip_bench: a sanitizer report:\n%s", rig->Faults().c_str());
    status = 1;
  }
  return status;
}

}  // namespace
}  // namespace tolvane::usbiptest

int main(int argc, char** argv) { return tolvane::usbiptest::Main(argc, argv); }
