// LineLimiter: budgets of log lines per key (as a rule one client ID in one group), by kind.
//
// For each key and kind, at most `lines` lines are written in one window (the window begins
// with the first line of that kind after the last window ended). Lines beyond that are left
// out and counted; the count goes to the `count` callback, which writes the line that says
// how many: before the next line of that kind when that opens a new window, or from Sweep
// once the window is over, whichever comes first. A key is forgotten once every window it had
// is over (Sweep), so the limiter holds an entry only for keys that logged in the last window
// or so, whatever the number of clients.
//
// The key is the caller's: a 64-bit hash of what names the client (see KeyOf). Two clients
// whose keys collide share their budgets, which costs them lines, nothing else.
//
// The limiter is owned by whoever writes the limited lines (the hub). Any thread may call Allow
// and Sweep at any time: the keys are spread over shards, each under a mutex of its own, and
// the callback is never called under one of them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::log {

class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxKinds = 8;
  static constexpr size_t kShards = 16;

  // One count line: the kind, how many lines of it were left out, and the subject (the escaped
  // text given with the first line left out).
  using CountFn = std::function<void(size_t kind, uint64_t left_out, const std::string& subject)>;

  struct Options {
    uint32_t lines = 5;  // per key, kind and window
    Clock::duration window = std::chrono::seconds(1);
    std::function<Clock::time_point()> clock;  // the steady clock when empty
    CountFn count;
  };

  explicit LineLimiter(Options options);
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  // Whether one more line of `kind` (below kMaxKinds) for `key` may be written now; a line that
  // may not is counted. `subject` names the key in a count line: a client value, escaped (and
  // cut) when it is kept. When this opens a new window, the count the last one owes is written
  // first. Without memory for the key's entry, the line may be written.
  bool Allow(uint64_t key, size_t kind, std::string_view subject) noexcept;
  // Writes the counts of the windows that are over, and forgets the keys all of whose windows
  // are over. For a timer, a few times a second.
  void Sweep() noexcept;
  // The keys held now.
  size_t Keys() const;

  // A key for the pair (a, b): a group key and a client ID.
  static uint64_t KeyOf(std::string_view a, std::string_view b);

 private:
  struct Budget {
    Clock::time_point window;
    uint32_t written = 0;
    uint64_t left_out = 0;
  };
  struct Entry {
    std::array<Budget, kMaxKinds> kinds;
    std::string subject;  // set with the first line left out
  };
  struct Owed {
    std::string subject;
    std::array<uint64_t, kMaxKinds> left_out{};
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, Entry> entries;
  };

  Clock::time_point Now() const { return options_.clock ? options_.clock() : Clock::now(); }
  void Write(const Owed& owed) noexcept;

  const Options options_;
  std::array<Shard, kShards> shards_;
};

}  // namespace tolvane::log
