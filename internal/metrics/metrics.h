// Metrics: the process's counters and gauges, and their Prometheus text exposition.
//
// A Counter (only ever grows) or a Gauge (goes up and down) is one series: a metric name, a
// label text such as `reason="read_timeout"` (or none), and a help text. They are defined once,
// as objects of static storage duration next to the code that counts, and registered in the
// process-wide list by their constructor; two definitions of the same name and labels are the
// same series.
//
// Counting costs no lock and no shared cache line: every thread that counts gets a block of
// its own with one slot per series (made on its first count and registered once in the
// process-wide list of blocks), and only that thread writes it, with a relaxed load and store.
// Render sums the slots of every block at scrape time. When a thread ends, its block's figures
// are folded into a block kept for threads that are gone. A Gauge is counted the same way,
// as the sum of its ups and downs over all threads (a thread may raise a gauge that another
// lowers).
//
// Gauges whose figure already exists elsewhere are read at scrape time through a callback
// (AddGaugeFunc). Render also writes the standard process metrics (process_*) of this process,
// read from /proc; while a ProcessSampler runs, from its latest reading instead, so that a scrape
// costs nothing that grows with the descriptors the process holds.
//
// Threads: Counter::Add and Gauge::Add from any thread, at any time (also during static
// initialisation); Render, Value and AddGaugeFunc from any thread. Definitions must not be
// destroyed while other threads count (static storage ensures that).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

namespace tolvane::metrics {

// The most series the process may define.
inline constexpr size_t kMaxSeries = 512;

// One thread's slots.
struct Block {
  std::atomic<uint64_t> slots[kMaxSeries];
};

namespace detail {
// The calling thread's block; null until its first count.
inline constinit thread_local Block* t_block = nullptr;
Block* AttachThread();
inline std::atomic<uint64_t>& Slot(size_t index) {
  Block* b = t_block;
  if (b == nullptr) [[unlikely]] {
    b = AttachThread();
  }
  return b->slots[index];
}
inline void Bump(size_t index, uint64_t n) {
  std::atomic<uint64_t>& s = Slot(index);
  s.store(s.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace detail

enum class Type { kCounter, kGauge };

struct SeriesOptions {
  // Left out of the exposition while its figure is 0 (for series of many label values that
  // mostly stay 0).
  bool hide_zero = false;
};

// Registers a series and returns its slot. `name` and `help` must outlive the process's use
// of metrics (string literals); `labels` is copied.
size_t Register(std::string_view name, std::string_view labels, std::string_view help, Type type,
                SeriesOptions options = {});

class Counter {
 public:
  Counter(std::string_view name, std::string_view labels, std::string_view help,
          SeriesOptions options = {})
      : index_(Register(name, labels, help, Type::kCounter, options)) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(uint64_t n = 1) const { detail::Bump(index_, n); }
  // The sum over every thread (for tests and scrapes; takes the list's lock).
  uint64_t Value() const;

 private:
  size_t index_;
};

class Gauge {
 public:
  Gauge(std::string_view name, std::string_view labels, std::string_view help)
      : index_(Register(name, labels, help, Type::kGauge)) {}
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Add(int64_t delta) const { detail::Bump(index_, static_cast<uint64_t>(delta)); }
  void Inc() const { Add(1); }
  void Dec() const { Add(-1); }
  int64_t Value() const;

 private:
  size_t index_;
};

// A gauge whose figure `fn` gives at scrape time. `fn` runs on the scraping thread and must
// not block for long. Names and help as for Register.
void AddGaugeFunc(std::string_view name, std::string_view labels, std::string_view help,
                  std::function<double()> fn);

// The text exposition (format 0.0.4) of every series, grouped by name in the order the names
// were first registered, followed by the process metrics.
std::string Render();

// Reads the process figures (CPU time, memory, descriptors, threads) on a thread of its own,
// once at Start and then every `period`, so that a scrape, which runs on an event loop, does not
// read /proc itself: counting open descriptors costs time in proportion to their number where
// the kernel cannot give the count at once. While a sampler lives, Render writes the figures of
// the latest reading of one (at most `period` old). Whoever starts one owns it (the relay's server,
// with its metrics listener), and its destructor stops and joins its thread. Start and the
// destructor: any one thread.
class ProcessSampler {
 public:
  static Error Start(std::chrono::milliseconds period, std::unique_ptr<ProcessSampler>* out);
  ~ProcessSampler();
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

 private:
  explicit ProcessSampler(std::chrono::milliseconds period) : period_(period) {}
  void Run();

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// The number of descriptors the process has open: the size the kernel gives /proc/self/fd
// (Linux 6.2 and later, at once), else a count of its entries.
size_t OpenFds();

// The Content-Type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tolvane::metrics
