/*
 * Decides line by line whether a key may still log, and hands the number of suppressed lines to a
 * callback. A key's hash picks one shard, whose mutex guards the budgets kept there. Allow and
 * Sweep both settle finished windows: they copy the debt out and reset the budget under the lock,
 * so a count is reported once, then call Write after unlocking.
 */
#include "internal/log/limit.h"

#include <new>
#include <utility>
#include <vector>

#include "internal/log/log.h"

namespace tolvane::log {
namespace {

// Spreads the bits of a hash (the finaliser of SplitMix64).
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

}  // namespace

LineLimiter::LineLimiter(Options options) : options_(std::move(options)) {}

uint64_t LineLimiter::KeyOf(std::string_view a, std::string_view b) {
  const uint64_t ha = std::hash<std::string_view>()(a);
  const uint64_t hb = std::hash<std::string_view>()(b);
  return Mix(Mix(ha) + 0x9e3779b97f4a7c15ull * (hb + a.size()));
}

bool LineLimiter::Allow(uint64_t key, size_t kind, std::string_view subject) noexcept {
  if (kind >= kMaxKinds) return true;
  Shard& shard = shards_[Mix(key) % kShards];
  Owed owed;
  bool owes = false, allowed = true;
  try {
    std::lock_guard<std::mutex> lock(shard.mu);
    auto [it, fresh] = shard.entries.try_emplace(key);
    Entry& e = it->second;
    Budget& b = e.kinds[kind];
    const Clock::time_point now = Now();
    // A zero `written` marks a budget with no window yet. With 5 lines per 1 s window, 8 quick
    // calls allow 5 and count 3; a call after 1.2 s owes 3 and starts again at `written` 1.
    if (b.written == 0 || now - b.window >= options_.window) {
      if (b.left_out > 0) {
        owed.subject = e.subject;
        owed.left_out[kind] = b.left_out;
        owes = true;
      }
      b = Budget{now, 0, 0};
    }
    if (b.written < options_.lines) {
      b.written++;
    } else {
      // Escape runs before the increment, so if it runs out of memory the line is let through
      // without also being counted as left out.
      if (e.subject.empty()) e.subject = Escape(subject);
      b.left_out++;
      allowed = false;
    }
  } catch (const std::bad_alloc&) {
    return true;  // no room to count: the line is written
  }
  // The lock is released here, and the count goes out before the caller writes its own line.
  if (owes) Write(owed);
  return allowed;
}

void LineLimiter::Sweep() noexcept {
  const Clock::time_point now = Now();
  for (Shard& shard : shards_) {
    std::vector<Owed> owed;
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      for (auto it = shard.entries.begin(); it != shard.entries.end();) {
        Entry& e = it->second;
        bool open = false;
        Owed o;
        bool owes = false;
        for (size_t k = 0; k < kMaxKinds; k++) {
          Budget& b = e.kinds[k];
          if (b.written == 0) continue;
          if (now - b.window < options_.window) {
            open = true;
            continue;
          }
          if (b.left_out > 0) {
            o.left_out[k] = b.left_out;
            owes = true;
          }
          // Another kind may keep the entry alive, so the reset stops the next Sweep from
          // reporting this count again.
          b = Budget{};
        }
        if (owes) {
          try {
            o.subject = e.subject;
            owed.push_back(std::move(o));
          } catch (const std::bad_alloc&) {
            // The count is lost; the lines stay left out.
          }
        }
        it = open ? std::next(it) : shard.entries.erase(it);
      }
    }
    for (const Owed& o : owed) Write(o);
  }
}

// Shards are locked one after another, so under concurrent calls the sum may match no single
// moment.
size_t LineLimiter::Keys() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

void LineLimiter::Write(const Owed& owed) noexcept {
  if (!options_.count) return;
  for (size_t k = 0; k < kMaxKinds; k++) {
    if (owed.left_out[k] == 0) continue;
    try {
      options_.count(k, owed.left_out[k], owed.subject);
    } catch (...) {
      // A count line that cannot be written is lost, like any line the logger drops.
    }
  }
}

}  // namespace tolvane::log
