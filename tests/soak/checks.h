// Checks of the soak run: the record of violations, the routing rules every received text
// message is held to, latency percentiles and the relay's resource figures from /proc.
//
// Violations is thread-safe: every soak thread reports into the one instance. Identity and the
// free functions are plain values and pure functions, callable from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::soak {

// Every fault the soak finds. The first ones are printed as they happen and kept for the
// summary; all are counted.
class Violations {
 public:
  void Add(const std::string& what);
  uint64_t count() const { return count_.load(); }
  std::vector<std::string> First() const;

 private:
  static constexpr size_t kKept = 40;
  std::atomic<uint64_t> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> first_;  // guarded by mu_
};

Violations& Faults();

// Who a soak client is. Client ids begin with their group's tag and a dash ("m07-c3-12" is in
// group "m07"), so a receiver can tell from any id it is given whether it names a member of
// its own group.
struct Identity {
  std::string id;
  std::string group;  // the tag, e.g. "m07"
  std::string mode;   // "share" or "use"

  bool InGroup(std::string_view other_id) const;
};

// The string value of `key` in a compact JSON object written by the relay or the soak (no
// escapes in the values the soak uses); empty if absent.
std::string Field(std::string_view json, std::string_view key);

// Checks one text message received by `me` against the relay's routing rules and returns its
// type:
// - presence notices name members of `me`'s group, never `me` itself joining;
// - device lists and released notices reach only using members and come from the same group;
// - requests and releases reach only the client they name, from a member of its group;
// - grants and denials reach only the client they name and were sent in its group;
// - anything else (an "error", an unknown type) is a violation, except "pong".
std::string CheckText(const Identity& me, std::string_view text);

// The q-quantile (0..1) of `v` by nearest rank; 0 for an empty vector. Reorders `v`.
double Percentile(std::vector<double>& v, double q);

// The relay's threads, open descriptors and resident memory.
struct ProcSample {
  bool ok = false;
  uint64_t threads = 0;
  uint64_t fds = 0;
  uint64_t rss_kb = 0;  // resident anonymous memory (RssAnon)
};
ProcSample SampleProcess(pid_t pid);

// Shortens a message for a report line.
std::string Clip(std::string_view s, size_t n = 160);

}  // namespace tolvane::soak
