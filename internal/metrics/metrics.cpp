#include "internal/metrics/metrics.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::metrics {
namespace {

struct Series {
  std::string_view name, help;
  std::string labels;
  Type type;
  SeriesOptions options;
};

struct GaugeFunc {
  std::string_view name, help;
  std::string labels;
  std::function<double()> fn;
};

// The process-wide list of series and of the blocks of live threads. Made on first use and
// never destroyed, so that threads counting during exit still find it.
struct Registry {
  std::mutex mu;
  std::vector<Series> series;  // index = slot
  std::vector<GaugeFunc> funcs;
  std::vector<Block*> blocks;  // of live threads
  Block gone{};                // what threads that ended counted
};

Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

// Folds a thread's block into `gone` when the thread ends: the destructor of a pthread key,
// whose value is set without allocating. (A thread_local with a destructor would do the same,
// but glibc aborts the process when, short of memory, it cannot register one.)
void Detach(void* p) {
  Block* b = static_cast<Block*>(p);
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (size_t i = 0; i < kMaxSeries; ++i) {
      uint64_t v = b->slots[i].load(std::memory_order_relaxed);
      if (v != 0) r.gone.slots[i].fetch_add(v, std::memory_order_relaxed);
    }
    std::erase(r.blocks, b);
  }
  // Counts made after this (by later destructors of the thread) go to a block that is never
  // folded: the figures of a thread's very last moments may be lost, nothing else.
  static Block late{};
  detail::t_block = &late;
  delete b;
}

struct DetachKey {
  DetachKey() { ok = ::pthread_key_create(&key, Detach) == 0; }
  pthread_key_t key;
  bool ok;
};

DetachKey& Key() {
  static DetachKey* k = new DetachKey();
  return *k;
}

// The block of threads that found no memory for their own: counts from several threads at once
// may be lost there, nothing else.
Block g_shared_block{};

uint64_t SumLocked(Registry& r, size_t index) {
  uint64_t v = r.gone.slots[index].load(std::memory_order_relaxed);
  v += g_shared_block.slots[index].load(std::memory_order_relaxed);
  for (const Block* b : r.blocks) v += b->slots[index].load(std::memory_order_relaxed);
  return v;
}

void AppendNumber(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  out->append(buf);
}

void AppendHead(std::string* out, std::string_view name, std::string_view help,
                std::string_view type) {
  out->append("# HELP ").append(name).push_back(' ');
  out->append(help).push_back('\n');
  out->append("# TYPE ").append(name).push_back(' ');
  out->append(type).push_back('\n');
}

void AppendSample(std::string* out, std::string_view name, std::string_view labels,
                  std::string_view value) {
  out->append(name);
  if (!labels.empty()) out->append("{").append(labels).append("}");
  out->push_back(' ');
  out->append(value).push_back('\n');
}

void AppendSample(std::string* out, std::string_view name, std::string_view labels, double v) {
  std::string num;
  AppendNumber(&num, v);
  AppendSample(out, name, labels, num);
}

// ---- process metrics, from /proc

std::string ReadFile(const char* path) {
  std::string out;
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The fields of /proc/self/stat after the command name (field 3, the state, is [0]).
std::vector<std::string_view> StatFields(const std::string& stat) {
  std::vector<std::string_view> fields;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

double FieldNumber(const std::vector<std::string_view>& f, size_t field) {
  // `field` is the 1-based field number of proc(5); fields[0] is field 3.
  if (field < 3 || field - 3 >= f.size()) return 0;
  return std::strtod(std::string(f[field - 3]).c_str(), nullptr);
}

// The wall-clock time of the boot, in seconds: the real-time clock less the time since boot
// (so that /proc/stat, which a sandbox may hide, is not needed).
double BootTime() {
  struct timespec real = {}, boot = {};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return 0;
  }
  return static_cast<double>(real.tv_sec - boot.tv_sec) +
         static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

}  // namespace

size_t OpenFds() {
  struct stat st = {};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<size_t>(st.st_size);
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

namespace {

struct ProcessFigures {
  double cpu = 0, rss = 0, vsize = 0, open_fds = 0, max_fds = 0, start = 0, threads = 0;
};

ProcessFigures ReadProcess() {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::vector<std::string_view> f;
  std::string stat = ReadFile("/proc/self/stat");
  f = StatFields(stat);
  ProcessFigures p;
  p.cpu = (FieldNumber(f, 14) + FieldNumber(f, 15)) / ticks;
  p.threads = FieldNumber(f, 20);
  p.start = BootTime() + FieldNumber(f, 22) / ticks;
  p.vsize = FieldNumber(f, 23);
  p.rss = FieldNumber(f, 24) * page;
  p.open_fds = static_cast<double>(OpenFds());
  struct rlimit lim = {};
  double& max_fds = p.max_fds;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    max_fds = lim.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(lim.rlim_cur);
  } else {
    // A system-call filter may refuse the call; the limit is in /proc too.
    std::string limits = ReadFile("/proc/self/limits");
    size_t at = limits.find("Max open files");
    if (at != std::string::npos) max_fds = std::strtod(limits.c_str() + at + 14, nullptr);
  }
  return p;
}

// The latest figures of the running ProcessSampler.
struct Sampled {
  std::mutex mu;
  int running = 0;         // samplers alive; guarded by mu
  ProcessFigures figures;  // guarded by mu
};

Sampled& Sample() {
  static Sampled* s = new Sampled();
  return *s;
}

void AppendProcess(std::string* out) {
  ProcessFigures p;
  bool sampled;
  {
    Sampled& s = Sample();
    std::lock_guard<std::mutex> lock(s.mu);
    sampled = s.running > 0;
    if (sampled) p = s.figures;
  }
  if (!sampled) p = ReadProcess();
  const double cpu = p.cpu, rss = p.rss, vsize = p.vsize, max_fds = p.max_fds;
  const double start = p.start, threads = p.threads;

  AppendHead(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             "counter");
  AppendSample(out, "process_cpu_seconds_total", "", cpu);
  AppendHead(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
  AppendSample(out, "process_resident_memory_bytes", "", rss);
  AppendHead(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
  AppendSample(out, "process_virtual_memory_bytes", "", vsize);
  AppendHead(out, "process_open_fds", "Number of open file descriptors.", "gauge");
  AppendSample(out, "process_open_fds", "", p.open_fds);
  AppendHead(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge");
  AppendSample(out, "process_max_fds", "", max_fds);
  AppendHead(out, "process_start_time_seconds",
             "Start time of the process since unix epoch in seconds.", "gauge");
  AppendSample(out, "process_start_time_seconds", "", start);
  AppendHead(out, "process_threads", "Number of OS threads in the process.", "gauge");
  AppendSample(out, "process_threads", "", threads);
}

}  // namespace

namespace detail {
Block* AttachThread() {
  DetachKey& k = Key();
  std::unique_ptr<Block> b(k.ok ? new (std::nothrow) Block : nullptr);
  if (b == nullptr) {
    t_block = &g_shared_block;
    return t_block;
  }
  for (auto& s : b->slots) s.store(0, std::memory_order_relaxed);
  Registry& r = Reg();
  try {
    std::lock_guard<std::mutex> lock(r.mu);
    r.blocks.push_back(b.get());
  } catch (const std::bad_alloc&) {
    t_block = &g_shared_block;
    return t_block;
  }
  if (::pthread_setspecific(k.key, b.get()) != 0) {
    std::lock_guard<std::mutex> lock(r.mu);
    std::erase(r.blocks, b.get());
    t_block = &g_shared_block;
    return t_block;
  }
  t_block = b.release();
  return t_block;
}
}  // namespace detail

size_t Register(std::string_view name, std::string_view labels, std::string_view help, Type type,
                SeriesOptions options) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  for (size_t i = 0; i < r.series.size(); ++i) {
    if (r.series[i].name == name && r.series[i].labels == labels) return i;
  }
  if (r.series.size() == kMaxSeries) std::abort();  // a definition too many: a build fault
  r.series.push_back(Series{name, help, std::string(labels), type, options});
  return r.series.size() - 1;
}

uint64_t Counter::Value() const {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  return SumLocked(r, index_);
}

int64_t Gauge::Value() const {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  return static_cast<int64_t>(SumLocked(r, index_));
}

void AddGaugeFunc(std::string_view name, std::string_view labels, std::string_view help,
                  std::function<double()> fn) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  r.funcs.push_back(GaugeFunc{name, help, std::string(labels), std::move(fn)});
}

std::string Render() {
  Registry& r = Reg();
  std::string out;
  out.reserve(16384);
  std::vector<GaugeFunc> funcs;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    std::vector<bool> done(r.series.size(), false);
    for (size_t i = 0; i < r.series.size(); ++i) {
      if (done[i]) continue;
      const Series& first = r.series[i];
      AppendHead(&out, first.name, first.help, first.type == Type::kCounter ? "counter" : "gauge");
      for (size_t j = i; j < r.series.size(); ++j) {
        const Series& s = r.series[j];
        if (done[j] || s.name != first.name) continue;
        done[j] = true;
        uint64_t v = SumLocked(r, j);
        if (v == 0 && s.options.hide_zero) continue;
        char num[32];
        if (s.type == Type::kCounter) {
          std::snprintf(num, sizeof num, "%" PRIu64, v);
        } else {
          std::snprintf(num, sizeof num, "%" PRId64, static_cast<int64_t>(v));
        }
        AppendSample(&out, s.name, s.labels, num);
      }
    }
    funcs = r.funcs;
  }
  // The callbacks run without the lock: they may take locks of their own.
  std::vector<bool> done(funcs.size(), false);
  for (size_t i = 0; i < funcs.size(); ++i) {
    if (done[i]) continue;
    AppendHead(&out, funcs[i].name, funcs[i].help, "gauge");
    for (size_t j = i; j < funcs.size(); ++j) {
      if (done[j] || funcs[j].name != funcs[i].name) continue;
      done[j] = true;
      AppendSample(&out, funcs[j].name, funcs[j].labels, funcs[j].fn());
    }
  }
  AppendProcess(&out);
  return out;
}

}  // namespace tolvane::metrics

namespace tolvane::metrics {

Error ProcessSampler::Start(std::chrono::milliseconds period,
                            std::unique_ptr<ProcessSampler>* out) {
  std::unique_ptr<ProcessSampler> s(new ProcessSampler(period));
  ProcessFigures first = ReadProcess();
  {
    Sampled& shared = Sample();
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.figures = first;
    ++shared.running;
  }
  try {
    s->thread_ = std::thread([p = s.get()] { p->Run(); });
  } catch (const std::system_error& e) {
    Sampled& shared = Sample();
    std::lock_guard<std::mutex> lock(shared.mu);
    --shared.running;
    return Error::New(std::string("metrics: starting the process sampler: ") + e.what());
  }
  *out = std::move(s);
  return Error();
}

ProcessSampler::~ProcessSampler() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Sampled& shared = Sample();
  std::lock_guard<std::mutex> lock(shared.mu);
  --shared.running;
}

void ProcessSampler::Run() {
  ::pthread_setname_np(::pthread_self(), "metrics");
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
    lock.unlock();
    ProcessFigures p = ReadProcess();
    {
      Sampled& shared = Sample();
      std::lock_guard<std::mutex> slock(shared.mu);
      shared.figures = p;
    }
    lock.lock();
  }
}

}  // namespace tolvane::metrics
