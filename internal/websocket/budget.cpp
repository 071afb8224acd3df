#include "internal/websocket/budget.h"

#include <pthread.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "internal/websocket/websocket.h"

namespace tolvane::websocket {

namespace {

// A limit file's value: a number of bytes, or UINT64_MAX for "max", an unreadable file and
// v1's "no limit" (a page-rounded 2^63 - 1, larger than any memory).
uint64_t ReadLimitFile(const std::string& path) {
  std::ifstream in(path);
  std::string v;
  if (!(in >> v) || v.empty() || v == "max") return UINT64_MAX;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n == 0 ? UINT64_MAX : n;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lowest limit in `file` of the group `path` under `mount` and its ancestors, up to the
// mount itself.
uint64_t LowestUpwards(const std::string& mount, std::string_view path, const char* file) {
  uint64_t lowest = UINT64_MAX;
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (;;) {
    const std::string dir = mount + p;
    if (IsDir(dir)) lowest = std::min(lowest, ReadLimitFile(dir + "/" + file));
    if (p.empty()) break;
    size_t slash = p.rfind('/');
    p.resize(slash == std::string::npos ? 0 : slash);
  }
  return lowest;
}

}  // namespace

uint64_t CgroupMemoryLimit(std::string_view self_cgroup, const std::string& root) {
  uint64_t lowest = UINT64_MAX;
  while (!self_cgroup.empty()) {
    size_t nl = self_cgroup.find('\n');
    std::string_view line = self_cgroup.substr(0, nl);
    self_cgroup.remove_prefix(nl == std::string_view::npos ? self_cgroup.size() : nl + 1);
    // "hierarchy-id:controllers:path"; v2's line is "0::path".
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view path = line.substr(c2 + 1);
    if (path.empty() || path[0] != '/') continue;
    if (controllers.empty()) {
      // The unified hierarchy: at the root itself, or beside v1's at root/unified.
      if (IsDir(root) && std::ifstream(root + "/cgroup.controllers").good()) {
        lowest = std::min(lowest, LowestUpwards(root, path, "memory.max"));
      } else if (IsDir(root + "/unified")) {
        lowest = std::min(lowest, LowestUpwards(root + "/unified", path, "memory.max"));
      }
      continue;
    }
    bool memory = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") memory = true;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    if (memory)
      lowest = std::min(lowest, LowestUpwards(root + "/memory", path, "memory.limit_in_bytes"));
  }
  return lowest;
}

uint64_t ProcessMemoryLimit() {
  uint64_t mem = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                 static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::ifstream in("/proc/self/cgroup");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::min(mem, CgroupMemoryLimit(text, "/sys/fs/cgroup"));
}

MemoryBudget::MemoryBudget(size_t limit) : limit_(limit) {
  if (limit == 0) return;
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "budget");
    Run();
  });
}

MemoryBudget::MemoryBudget(std::function<size_t()> source, std::chrono::milliseconds recheck,
                           std::function<void(size_t)> on_change)
    : limit_(source()),
      source_(std::move(source)),
      recheck_(recheck),
      on_change_(std::move(on_change)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "budget");
    Run();
  });
}

MemoryBudget::~MemoryBudget() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  // The last connection that referred to the budget may go on the budget's own thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

size_t MemoryBudget::DefaultLimit() { return static_cast<size_t>(ProcessMemoryLimit() / 4); }

void MemoryBudget::Add(size_t n) {
  size_t now = held_.fetch_add(n, std::memory_order_relaxed) + n;
  const size_t limit = Limit();
  if (limit != 0 && now > limit && !over_.exchange(true)) {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
}

void MemoryBudget::Sub(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

MemoryBudget::Shard& MemoryBudget::ShardOf(const void* p) {
  // Fibonacci hashing of the address: its top bits pick the shard.
  const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15u;
  return shards_[h >> 58];
}

void MemoryBudget::RefShared(const void* p, size_t n) {
  Shard& s = ShardOf(p);
  bool first;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    first = s.shared[p]++ == 0;
  }
  if (first) Add(n);
}

void MemoryBudget::UnrefShared(const void* p, size_t n) {
  Shard& s = ShardOf(p);
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.shared.find(p);
    if (it != s.shared.end() && --it->second == 0) {
      s.shared.erase(it);
      last = true;
    }
  }
  if (last) Sub(n);
}

void MemoryBudget::Track(Conn* c, std::weak_ptr<Conn> ref) {
  Shard& s = ShardOf(c);
  std::lock_guard<std::mutex> lock(s.mu);
  s.tracked[c] = std::move(ref);
}

void MemoryBudget::Untrack(Conn* c) {
  Shard& s = ShardOf(c);
  std::lock_guard<std::mutex> lock(s.mu);
  s.tracked.erase(c);
}

void MemoryBudget::Recheck() {
  const size_t now = source_();
  if (now == Limit()) return;
  limit_.store(now, std::memory_order_relaxed);
  if (on_change_) on_change_(now);
  const size_t held = Held();
  if (now != 0 && held > now) over_.store(true);
}

void MemoryBudget::Run() {
  // Rounds come at most this often: the connections failed in one give their memory back on
  // their own loops, a moment later.
  constexpr auto kRoundGap = std::chrono::milliseconds(10);
  auto next_check = std::chrono::steady_clock::now() + recheck_;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto ready = [this] { return stop_ || over_.load(); };
    if (source_) {
      cv_.wait_until(lock, next_check, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (stop_) return;
    if (source_ && std::chrono::steady_clock::now() >= next_check) {
      lock.unlock();
      // Reading the source takes memory (the files of the control groups): without it the
      // limit stays as it was until the next recheck.
      try {
        Recheck();
      } catch (const std::bad_alloc&) {
      }
      lock.lock();
      next_check = std::chrono::steady_clock::now() + recheck_;
    }
    if (!over_.load()) continue;
    lock.unlock();
    // Failing a connection takes memory (its error's text): a round cut short by an allocation
    // failure counts as one that failed some, and the next comes soon.
    bool failed_some = true;
    try {
      failed_some = Enforce();
    } catch (const std::bad_alloc&) {
    }
    lock.lock();
    cv_.wait_for(lock, failed_some ? kRoundGap : 10 * kRoundGap, [this] { return stop_; });
    if (stop_) return;
    // From here on the next byte over the limit wakes the thread again.
    over_.store(false);
    if (Limit() != 0 && Held() > Limit()) {
      // Still over: once what the failed connections hold has gone, look again.
      over_.store(true);
    }
  }
}

bool MemoryBudget::Enforce() {
  const size_t limit = Limit();
  if (limit == 0 || Held() <= limit) return false;
  struct Holder {
    size_t held;
    std::shared_ptr<Conn> conn;
  };
  std::vector<Holder> holders;
  bool failed_some = false;
  // What connections that have failed already still hold: it goes once their loops close them.
  size_t leaving = 0;
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> shard_lock(s.mu);
    for (auto& [c, ref] : s.tracked) {
      std::shared_ptr<Conn> conn = ref.lock();
      if (conn == nullptr) continue;
      const size_t held = conn->Held();
      if (held == 0) continue;
      if (conn->Failed()) {
        leaving += held;
        continue;
      }
      try {
        holders.push_back({held, std::move(conn)});
      } catch (const std::bad_alloc&) {
        break;  // the largest of those gathered fail first
      }
    }
  }
  // The connection that holds the most fails first.
  std::sort(holders.begin(), holders.end(),
            [](const Holder& a, const Holder& b) { return a.held > b.held; });
  for (Holder& h : holders) {
    if (Held() <= limit + leaving) break;
    // Its queue goes at once; what it is reading and what its owner keeps for it go when its
    // loop closes it.
    const size_t stays = h.conn->Held() - std::min(h.conn->Held(), h.conn->Queued());
    h.conn->Shutdown(ErrorKind::kLimit, kOverBudgetText, EndCause::kOverBudget);
    leaving += stays;
    failed_some = true;
  }
  return failed_some;
}

}  // namespace tolvane::websocket
