// The Relay: its event loops, the main listener ("/health", "/ws") and the metrics listener,
// the timers of loop 0 (memory trim, the hub's log budgets), and Run's steps. The WebSocket
// connections' life is in session.cpp.
#include "internal/relay/server/relay.h"

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/http/listen.h"
#include "internal/http/server.h"
#include "internal/log/log.h"
#include "internal/loop/loop.h"
#include "internal/metrics/metrics.h"
#include "internal/relay/hub/hub.h"
#include "internal/relay/server/session.h"
#include "internal/websocket/websocket.h"

namespace tolvane::relay {
namespace {

using Clock = std::chrono::steady_clock;

// Once every send queue has been empty for this long after holding bytes, the allocator gives
// the memory they took back to the system.
constexpr auto kTrimAfter = std::chrono::seconds(1);
// How often the hub's log budgets write the counts of their ended seconds.
constexpr auto kLogLimitsPeriod = std::chrono::milliseconds(250);

constexpr std::string_view kHealthBody = "{\"status\":\"ok\"}\n";

#ifndef TOLVANE_VERSION
#define TOLVANE_VERSION "unknown"
#endif

// GET (or HEAD) /metrics on the metrics listener.
void HandleMetrics(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    http::PlainTextError(w, "405 method not allowed", 405);
    return;
  }
  w.header().Set("Content-Type", std::string(metrics::kContentType));
  w.WriteHeader(200);
  w.Write(metrics::Render());
}

// The gauges read at scrape time, once per process (the one server with a metrics listener).
void AddScrapeGauges(const std::shared_ptr<RelayState>& shared) {
  metrics::AddGaugeFunc("tolvane_send_queue_bytes", "",
                        "Bytes waiting in the send queues of all connections.",
                        [] { return static_cast<double>(websocket::SendQueue::TotalQueued()); });
  metrics::AddGaugeFunc("tolvane_memory_budget_held_bytes", "",
                        "Bytes counted against the memory budget (send queues, messages being "
                        "read).",
                        [shared] { return static_cast<double>(shared->budget->Held()); });
  metrics::AddGaugeFunc("tolvane_memory_budget_limit_bytes", "",
                        "The memory budget: beyond it, the connections holding most are dropped.",
                        [shared] { return static_cast<double>(shared->budget->Limit()); });
  metrics::AddGaugeFunc("tolvane_build_info", "version=\"" TOLVANE_VERSION "\"",
                        "The relay's version; always 1.", [] { return 1.0; });
}

void HandleHealth(http::ResponseWriter& w, const http::Request&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(kHealthBody);
}

// True when `addr` asks for port 0 (the system picks one).
bool AsksForAnyPort(std::string_view addr) {
  std::string_view host, port;
  const char* reason = nullptr;
  if (!http::SplitHostPort(addr, &host, &port, &reason)) return false;
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value == 0;
}

}  // namespace

class Relay::Impl {
 public:
  Impl(std::string addr, RelayOptions options)
      : shared_(std::make_shared<RelayState>(options)), addr_(std::move(addr)) {
    size_t n = options.loops > 0 ? options.loops : loop::LoopGroup::DefaultSize();
    start_err_ = loop::LoopGroup::Start(n, &loops_, options.loop_poll, options.clock);
    if (!start_err_.ok()) return;
    http::ServerOptions http_options;
    http_options.open_connections = &kHTTPConnections;
    http_options.on_reply = [](std::string_view path, int status) { CountRequest(path, status); };
    http_ = std::make_unique<http::Server>(*loops_, std::move(http_options));
    if (!options.metrics_addr.empty()) {
      metrics_ = std::make_unique<http::Server>(*loops_);
      metrics_->Handle("/metrics", HandleMetrics);
      AddScrapeGauges(shared_);
    }
    http_->Handle("/ws", [shared = shared_](http::ResponseWriter& w, const http::Request& r) {
      HandleWebSocket(shared, w, r);
    });
    http_->Handle("/health", HandleHealth);
    trim_timer_.SetCallback([this] { Trim(); });
    limits_timer_.SetCallback([this] {
      shared_->hub->FlushLogLimits();
      loop::Loop* l = loop::Loop::Current();
      l->Schedule(&limits_timer_, l->Now() + kLogLimitsPeriod);
    });
    loop::Loop* first = &loops_->At(0);
    first->Post([this, first] {
      first->Schedule(&trim_timer_, first->Now() + kTrimAfter);
      first->Schedule(&limits_timer_, first->Now() + kLogLimitsPeriod);
    });
  }
  ~Impl() {
    if (loops_) {
      loop::Loop* first = &loops_->At(0);
      first->Post([this, first] {
        first->Cancel(&trim_timer_);
        first->Cancel(&limits_timer_);
      });
      if (metrics_) metrics_->Shutdown();
      if (metrics_thread_.joinable()) metrics_thread_.join();
      metrics_.reset();
      http_.reset();
      // Every connection ends as if its peer had gone, so that its client leaves the hub.
      loops_->RunOnEach([](loop::Loop& l) { websocket::Conn::AbortAll(l); });
      loops_.reset();  // stops and joins the loops
    }
  }

  Error Run() {
    TOLVANE_LOG("[relay] starting on %s", addr_.c_str());
    Error err = Listen();
    if (!err.ok()) return err;
    if (AsksForAnyPort(addr_)) {
      std::string host = addr_.substr(0, addr_.rfind(':'));
      TOLVANE_LOG("[relay] listening on %s:%d", host.c_str(), Port());
    }
    if (metrics_) {
      const std::string& maddr = shared_->options.metrics_addr;
      err = metrics_->Listen(maddr);
      if (!err.ok()) return err;
      std::string host = maddr.substr(0, maddr.rfind(':'));
      TOLVANE_LOG("[relay] metrics listening on %s:%d", host.c_str(), metrics_->Port());
      // The process figures of a scrape are read on a thread of their own.
      err = metrics::ProcessSampler::Start(std::chrono::seconds(1), &sampler_);
      if (!err.ok()) return err;
      metrics_thread_ = std::thread([this] { (void)metrics_->Serve(); });
    }
    return Serve();
  }
  Error Listen() {
    if (!start_err_.ok()) return start_err_;
    return http_->Listen(addr_);
  }
  int Port() const { return http_ ? http_->Port() : 0; }
  loop::LoopGroup& Loops() { return *loops_; }
  Error Serve() {
    if (!start_err_.ok()) return start_err_;
    return http_->Serve();
  }
  void Shutdown() {
    if (http_) http_->Shutdown();
  }

 private:
  // Once every send queue has been empty for a while after a burst, the memory that queued
  // bytes took from the allocator goes back to the system.
  void Trim() {
    bool used = websocket::SendQueue::TakeUsed();
    if (!used && trim_due_ && websocket::SendQueue::TotalQueued() == 0) {
      ::malloc_trim(0);
      trim_due_ = false;
    }
    if (used) trim_due_ = true;
    loop::Loop* l = loop::Loop::Current();
    l->Schedule(&trim_timer_, l->Now() + kTrimAfter);
  }

  std::shared_ptr<RelayState> shared_;  // holds the Hub
  const std::string addr_;
  Error start_err_;
  std::unique_ptr<loop::LoopGroup> loops_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<http::Server> metrics_;             // the metrics listener, when asked for
  std::thread metrics_thread_;                        // serves it
  std::unique_ptr<metrics::ProcessSampler> sampler_;  // while the metrics listener runs
  loop::Timer trim_timer_;                            // on loop 0
  loop::Timer limits_timer_;                          // on loop 0: the hub's log budgets
  bool trim_due_ = false;                             // loop 0 only
};

Relay::Relay(std::string addr, RelayOptions options)
    : impl_(std::make_unique<Impl>(std::move(addr), options)) {}
Relay::~Relay() = default;
Error Relay::Run() { return impl_->Run(); }
Error Relay::Listen() { return impl_->Listen(); }
int Relay::Port() const { return impl_->Port(); }
Error Relay::Serve() { return impl_->Serve(); }
void Relay::Shutdown() { impl_->Shutdown(); }
loop::LoopGroup& Relay::Loops() { return impl_->Loops(); }

}  // namespace tolvane::relay
