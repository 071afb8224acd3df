// How long a log call takes while the reader of standard error is slow: one thread logs lines
// as fast as it can for a while; standard error is a pipe that another thread reads at a fixed
// rate (256 KiB/s by default, a log collector's pace). Prints the calls made, their latency
// (p50, p99, p99.99, max) and what reached the reader, for the logger thread ("async", the
// relay's way) and for writing at once under the lock ("sync", as without a logger); "none"
// times the same loop without the log call, for the machine's own pauses.
//
//   log_sink_bench [async|sync|none] [seconds] [reader KiB/s]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ReaderResult {
  uint64_t bytes = 0, lines = 0, count_lines = 0, counted_drops = 0;
};

// Reads `fd` at `rate` bytes per second, in steps of 1/64 s, until `stop`, then to the end.
void ReadSlowly(int fd, size_t rate, const std::atomic<bool>* stop, ReaderResult* out) {
  const size_t step = std::max<size_t>(rate / 64, 1);
  std::vector<char> buf(step);
  std::string partial;
  auto next = Clock::now();
  for (;;) {
    if (!stop->load()) {
      next += std::chrono::microseconds(1000000 / 64);
      std::this_thread::sleep_until(next);
    }
    ssize_t n = ::read(fd, buf.data(), step);
    if (n <= 0) break;
    out->bytes += static_cast<uint64_t>(n);
    partial.append(buf.data(), static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
      out->lines++;
      const char* p = std::strstr(partial.c_str(), "[relay] ");
      unsigned long long dropped = 0;
      if (p != nullptr && p < partial.c_str() + nl &&
          std::sscanf(p, "[relay] %llu log lines dropped", &dropped) == 1) {
        out->count_lines++;
        out->counted_drops += dropped;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc < 2 ? "async" : argv[1];
  const bool async = std::strcmp(mode, "async") == 0, none = std::strcmp(mode, "none") == 0;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const size_t rate = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256) * 1024;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  const int saved_stderr = ::dup(STDERR_FILENO);
  std::atomic<bool> stop{false};
  ReaderResult read;
  std::thread reader(ReadSlowly, fds[0], rate, &stop, &read);

  // Latency of each call: 10 ns buckets up to 100 us, and the longer ones one by one.
  constexpr size_t kBuckets = 10000;
  std::vector<uint64_t> buckets(kBuckets);
  std::vector<uint64_t> longer;
  longer.reserve(1 << 20);
  uint64_t calls = 0;
  {
    std::unique_ptr<tolvane::log::Logger> logger;
    if (async) {
      logger = std::make_unique<tolvane::log::Logger>(fds[1]);
      tolvane::log::Install(logger.get());
    } else if (!none) {
      ::dup2(fds[1], STDERR_FILENO);
    }
    const std::string id = "client-0123456789";
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (auto t0 = Clock::now(); t0 < end;) {
      if (!none) TOLVANE_LOG("[hub] unknown message type from %s: %s", id.c_str(), "no_such_type");
      auto t1 = Clock::now();
      uint64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
      if (ns / 10 < kBuckets) {
        buckets[ns / 10]++;
      } else if (longer.size() < longer.capacity()) {
        longer.push_back(ns);
      }
      calls++;
      t0 = t1;
    }
    stop = true;
    if (async) {
      logger->Flush();
      tolvane::log::Install(nullptr);
    } else if (!none) {
      ::dup2(saved_stderr, STDERR_FILENO);
    }
  }
  ::close(fds[1]);
  reader.join();

  std::sort(longer.begin(), longer.end());
  auto at = [&](double q) {  // microseconds
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(calls)), seen = 0;
    for (size_t b = 0; b < kBuckets; b++) {
      seen += buckets[b];
      if (seen > rank) return b * 10 / 1000.0;
    }
    if (longer.empty()) return kBuckets * 10 / 1000.0;
    return longer[std::min(longer.size() - 1, static_cast<size_t>(rank - seen))] / 1000.0;
  };
  const double max_us = longer.empty() ? at(1.0) : longer.back() / 1000.0;
  std::printf(
      "%s: %llu calls in %.1f s (%.0f/s); latency us p50 %.2f p99 %.2f p99.99 %.1f max %.1f\n"
      "reader: %llu lines, %.2f MiB (%.0f KiB/s); %llu count lines naming %llu dropped\n",
      mode, static_cast<unsigned long long>(calls), seconds, calls / seconds, at(0.5), at(0.99),
      at(0.9999), max_us, static_cast<unsigned long long>(read.lines), read.bytes / 1048576.0,
      read.bytes / 1024.0 / seconds, static_cast<unsigned long long>(read.count_lines),
      static_cast<unsigned long long>(read.counted_drops));
  return 0;
}
