// The life of one WebSocket connection of the relay: the handshake's hand-over, the wait for
// its registration, the registered client's messages handed to the hub with back-pressure, its
// keep-alive pings, and its teardown; and what the relay counts about connections.
#include "internal/relay/server/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/log.h"
#include "internal/loop/loop.h"
#include "internal/metrics/metrics.h"
#include "internal/protocol/messages.h"
#include "internal/relay/server/json_frames.h"
#include "internal/websocket/websocket.h"

namespace tolvane::relay {
namespace {

using Clock = std::chrono::steady_clock;

// The largest message read from a client.
constexpr int64_t kReadLimit = 1048576;

constexpr std::string_view kReplacedText = "replaced by a newer connection of the same client";

// ---- What the relay counts (see internal/metrics), in the order a scrape lists it. Each is
// counted on the thread that does the work: a connection's loop.

constexpr std::string_view kConnections = "tolvane_connections";
constexpr std::string_view kConnectionsHelp = "Open connections of the main port, by state.";
}  // namespace
const metrics::Gauge kHTTPConnections(kConnections, "state=\"http\"", kConnectionsHelp);
namespace {
const metrics::Gauge kAwaitingConnections(kConnections, "state=\"awaiting_registration\"",
                                          kConnectionsHelp);
const metrics::Gauge kRegisteredConnections(kConnections, "state=\"registered\"", kConnectionsHelp);

constexpr std::string_view kRegistrations = "tolvane_registrations_total";
constexpr std::string_view kRegistrationsHelp =
    "First messages of WebSocket connections, by outcome.";
const metrics::Counter kRegistrationOk(kRegistrations, "outcome=\"ok\"", kRegistrationsHelp);
const metrics::Counter kRegistrationInvalid(kRegistrations, "outcome=\"invalid_registration\"",
                                            kRegistrationsHelp);
const metrics::Counter kRegistrationMissing(kRegistrations, "outcome=\"missing_fields\"",
                                            kRegistrationsHelp);

const metrics::Counter kPingsSent("tolvane_pings_sent_total", "",
                                  "Keep-alive pings sent to registered clients.");
const metrics::Counter kUpgradeStartFailed(
    "tolvane_upgrade_refusals_total", "reason=\"internal\"",
    "WebSocket handshakes refused, by the step that refused them.");

// Why WebSocket connections ended.
enum class EndReason : uint8_t {
  kClosedByClient,
  kReadTimeout,
  kReadLimit,
  kProtocolError,
  kReadError,
  kNoMemory,
  kWriteTimeout,
  kWriteError,
  kSlowConsumer,
  kQueueLimit,
  kOverBudget,
  kReplaced,
  kRegistrationRefused,
  kMessageTimeout,
  kCount,
};
constexpr std::string_view kEnded = "tolvane_connections_ended_total";
constexpr std::string_view kEndedHelp = "WebSocket connections ended, by reason.";
const std::array<metrics::Counter, static_cast<size_t>(EndReason::kCount)> kEndedBy = {{
    {kEnded, "reason=\"closed_by_client\"", kEndedHelp},
    {kEnded, "reason=\"read_timeout\"", kEndedHelp},
    {kEnded, "reason=\"read_limit\"", kEndedHelp},
    {kEnded, "reason=\"protocol_error\"", kEndedHelp},
    {kEnded, "reason=\"read_error\"", kEndedHelp},
    {kEnded, "reason=\"no_memory\"", kEndedHelp},
    {kEnded, "reason=\"write_timeout\"", kEndedHelp},
    {kEnded, "reason=\"write_error\"", kEndedHelp},
    {kEnded, "reason=\"slow_consumer\"", kEndedHelp},
    {kEnded, "reason=\"queue_limit\"", kEndedHelp},
    {kEnded, "reason=\"over_budget\"", kEndedHelp},
    {kEnded, "reason=\"replaced\"", kEndedHelp},
    {kEnded, "reason=\"registration_refused\"", kEndedHelp},
    {kEnded, "reason=\"message_timeout\"", kEndedHelp},
}};

void CountEnd(EndReason r) { kEndedBy[static_cast<size_t>(r)].Add(); }

EndReason ReasonOf(const websocket::ReadResult& r) {
  if (r.ended_by_relay) {
    switch (r.cause) {
      case websocket::EndCause::kWriteTimeout:
        return EndReason::kWriteTimeout;
      case websocket::EndCause::kSlowConsumer:
        return EndReason::kSlowConsumer;
      case websocket::EndCause::kQueueLimit:
        return EndReason::kQueueLimit;
      case websocket::EndCause::kOverBudget:
        return EndReason::kOverBudget;
      case websocket::EndCause::kNoMemory:
        return EndReason::kNoMemory;
      case websocket::EndCause::kShutdown:
        return EndReason::kReplaced;  // the relay's only Shutdown: a newer registration
      case websocket::EndCause::kMessageTimeout:
        return EndReason::kMessageTimeout;
      case websocket::EndCause::kOther:
        return EndReason::kWriteError;
    }
    return EndReason::kWriteError;
  }
  switch (r.err.kind()) {
    case ErrorKind::kClosed:
      return EndReason::kClosedByClient;
    case ErrorKind::kTimeout:
      return EndReason::kReadTimeout;
    case ErrorKind::kLimit:
      return EndReason::kReadLimit;
    case ErrorKind::kProtocol:
      return EndReason::kProtocolError;
    case ErrorKind::kNoMemory:
      return EndReason::kNoMemory;
    default:
      return EndReason::kReadError;
  }
}

// HTTP requests of the main port, by the class of their path and the reply's status. The
// statuses are those the HTTP and WebSocket layers send; any other counts as "other".
constexpr std::array<int, 11> kStatuses = {101, 200, 307, 400, 403, 404, 405, 431, 500, 503, 505};
constexpr size_t kPathClasses = 3;  // health, ws, other
struct RequestCounters {
  RequestCounters() {
    static constexpr std::string_view kClasses[kPathClasses] = {"health", "ws", "other"};
    for (size_t c = 0; c < kPathClasses; ++c) {
      for (size_t i = 0; i <= kStatuses.size(); ++i) {
        std::string labels = "path=\"";
        labels.append(kClasses[c]).append("\",code=\"");
        labels.append(i < kStatuses.size() ? std::to_string(kStatuses[i]) : "other");
        labels.push_back('"');
        slots[c][i] = std::make_unique<metrics::Counter>(
            "tolvane_http_requests_total", labels,
            "HTTP requests of the main port answered, by path class and status.",
            metrics::SeriesOptions{.hide_zero = true});
      }
    }
  }
  void Count(std::string_view path, int status) const {
    size_t c = path == "/health" ? 0 : path == "/ws" ? 1 : 2;
    size_t i = 0;
    while (i < kStatuses.size() && kStatuses[i] != status) ++i;
    slots[c][i]->Add();
  }
  std::unique_ptr<metrics::Counter> slots[kPathClasses][kStatuses.size() + 1];
};
const RequestCounters kRequests;

}  // namespace

void CountRequest(std::string_view path, int status) { kRequests.Count(path, status); }

namespace {

// A registered client's connection as the hub sees it.
class WebSocketClientConn final : public ClientConn {
 public:
  explicit WebSocketClientConn(std::shared_ptr<websocket::Conn> conn) : conn_(std::move(conn)) {}
  Error WriteText(std::string_view payload) override {
    return conn_->WriteMessage(websocket::MessageType::Text, payload);
  }
  Error WriteBinary(std::string_view payload, websocket::Handover* handover) override {
    return conn_->WriteMessage(websocket::MessageType::Binary, payload, handover);
  }
  Error WriteBufferedText(std::string_view payload) override {
    return conn_->WriteFragments(websocket::MessageType::Text, SplitJSON(payload).Fragments());
  }
  Error WriteText(const SharedPayload& payload) override {
    return conn_->WriteMessage(websocket::MessageType::Text, payload);
  }
  Error WriteBufferedText(const SharedPayload& payload) override {
    return conn_->WriteFragments(websocket::MessageType::Text, SplitJSON(*payload).Fragments(),
                                 payload);
  }
  Error WritePing() override { return conn_->WritePing({}); }
  bool Congested() const override { return conn_->Congested(); }
  bool AddDrainWaiter(const std::shared_ptr<DrainWaiter>& waiter) override {
    return conn_->AddDrainWaiter(waiter);
  }
  void Evict(uint16_t code, std::string_view reason) override {
    conn_->ShutdownWithClose(code, reason, ErrorKind::kClosed, kReplacedText);
  }

 private:
  const std::shared_ptr<websocket::Conn> conn_;
};

// Runs `fn` soon on the calling loop, after the work already waiting there; at once when it
// cannot be queued.
void DeferOnThisLoop(std::function<void()> fn) {
  loop::Loop* l = loop::Loop::Current();
  if (l != nullptr && l->Post([fn] {
        loop::WakeBatch batch;  // the loops its notices queue work for are woken once each
        fn();
      })) {
    return;
  }
  fn();
}

HubOptions MakeHubOptions(const loop::ClockFn& clock) {
  HubOptions o;
  o.defer = DeferOnThisLoop;
  o.clock = clock;
  return o;
}

// How often a budget that follows the process's memory limit reads it again.
constexpr auto kBudgetRecheck = std::chrono::seconds(5);

std::shared_ptr<websocket::MemoryBudget> MakeBudget(size_t fixed) {
  if (fixed > 0) return std::make_shared<websocket::MemoryBudget>(fixed);
  return std::make_shared<websocket::MemoryBudget>(
      [] { return websocket::MemoryBudget::DefaultLimit(); }, kBudgetRecheck,
      [](size_t limit) {
        TOLVANE_LOG("[relay] memory budget now %llu bytes", static_cast<unsigned long long>(limit));
      });
}

// What the hub keeps for a registered client: its fields, stored once, and the records and map
// entries around them.
size_t RegistrationBytes(const Client& c) {
  constexpr size_t kRecords = 512;
  return c.ID.capacity() + c.Hash.capacity() + c.Mode.capacity() + c.Name.capacity() + kRecords;
}

}  // namespace

RelayState::RelayState(RelayOptions o)
    : options(o), hub(NewHub(MakeHubOptions(o.clock))), budget(MakeBudget(o.memory_budget)) {}

namespace {

void SendRegistrationError(websocket::Conn& conn, std::string_view message) {
  protocol::ErrorMsg reply{std::string(protocol::TypeError), std::string(message)};
  const std::string payload = protocol::EncodeJSON(reply);
  // Given up without a word.
  (void)conn.WriteFragments(websocket::MessageType::Text, SplitJSON(payload).Fragments());
}

// The peer's address as "host:port", for lines about connections that have no client yet.
std::string PeerAddress(int fd) {
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    return "unknown peer";
  }
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<struct sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<struct sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    std::string out = "[";
    out.append(host).append("]:").append(std::to_string(port));
    return out;
  }
  return "unknown peer";
}

// The life of one upgraded connection: awaiting its registration, then registered, then over.
// Every call comes from the connection's loop thread.
class Session final : public websocket::ConnHandler, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<RelayState> shared, loop::Loop* loop)
      : shared_(std::move(shared)), loop_(loop) {
    ping_timer_.SetCallback([this] { Ping(); });
  }
  // Runs on the loop thread, when the connection lets its handler go.
  ~Session() override {
    loop_->Cancel(&ping_timer_);
    Leave();
  }

  // The connection has started: it awaits its registration.
  void Arrive() {
    state_ = &kAwaitingConnections;
    state_->Inc();
  }
  // The connection is over for the gauges of connection states.
  void Leave() {
    if (state_ != nullptr) state_->Dec();
    state_ = nullptr;
  }

  void OnMessage(websocket::Conn& conn, websocket::MessageType type, std::string_view data,
                 websocket::Handover* handover) override {
    // An allocation failure ends this connection only: it is logged, and the client, if
    // registered, is torn down like after a failed read. (The loops that the message's writes
    // queue work for are woken once the read that brought it has been handled.)
    try {
      Handle(conn, type, data, handover);
    } catch (const std::bad_alloc&) {
      TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
      CountEnd(EndReason::kNoMemory);
      TearDown(conn);
    }
  }

  void Handle(websocket::Conn& conn, websocket::MessageType type, std::string_view data,
              websocket::Handover* handover) {
    if (client_ == nullptr) {
      Register(conn, data);
      return;
    }
    conn.SetReadDeadline(loop_->Now() + shared_->options.read_timeout);
    Hub& hub = *shared_->hub;
    // What this message's forwards left congested (nothing is allocated unless one did).
    Congested congested;
    if (type == websocket::MessageType::Text) {
      hub.HandleTextMessage(client_, data, &congested);
    } else {
      hub.HandleBinaryMessage(client_, data, &congested, handover);
    }
    // Back-pressure: the next message is read only once the recipients of this one have room
    // again. The connection stops reading; no thread waits.
    if (!congested.empty()) {
      std::vector<Drainable*> recipients;
      recipients.reserve(congested.conns().size());
      for (const auto& c : congested.conns()) recipients.push_back(c.get());
      conn.WaitForDrain(recipients);
    }
  }

  void OnPong(websocket::Conn& conn, std::string_view) override {
    // The registration deadline is absolute: only a registered client's pongs renew it.
    if (client_ != nullptr) conn.SetReadDeadline(loop_->Now() + shared_->options.read_timeout);
  }

  void OnReadError(websocket::Conn& conn, const websocket::ReadResult& r) override {
    // The lines about the end need memory; without it the connection goes all the same, and
    // its client leaves the hub.
    try {
      ReadError(conn, r);
    } catch (const std::bad_alloc&) {
      TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
      TearDown(conn);
    }
  }

 private:
  void ReadError(websocket::Conn& conn, const websocket::ReadResult& r) {
    CountEnd(ReasonOf(r));
    if (r.err.kind() == ErrorKind::kNoMemory && !r.ended_by_relay) {
      TOLVANE_LOG("[relay] connection failed: std::bad_alloc");
      TearDown(conn);
      return;
    }
    if (client_ == nullptr) {
      if (r.ended_by_relay) {
        TOLVANE_LOG("[relay] dropping connection from %s: %s", PeerAddress(conn.fd()).c_str(),
                    log::Escape(r.err.text()).c_str());
      } else {
        if (r.err.kind() == ErrorKind::kTimeout) {
          TOLVANE_LOG("[relay] dropping connection from %s: no registration within %lld ms",
                      PeerAddress(conn.fd()).c_str(),
                      static_cast<long long>(shared_->options.read_timeout.count()));
          conn.ResetOnClose();  // nothing it left unread stays with an orphaned socket
        }
        TOLVANE_LOG("[relay] read error during registration: %s",
                    log::Escape(r.err.text()).c_str());
      }
      Leave();
      conn.Close();
      return;
    }
    // A takeover and a client's close are the client's doing: their lines are limited per
    // client ID, so that a storm of connections under one ID logs no more than one client.
    Hub& hub = *shared_->hub;
    if (r.ended_by_relay) {
      if (r.cause != websocket::EndCause::kShutdown ||
          hub.AllowLine(*client_, ClientLine::kTakeover)) {
        TOLVANE_LOG("[relay] dropping %s: %s", log::Escape(client_->ID).c_str(),
                    log::Escape(r.err.text()).c_str());
      }
    } else if (r.is_close_error && r.close_code != 1000 && r.close_code != 1001 &&
               hub.AllowLine(*client_, ClientLine::kReadError)) {
      TOLVANE_LOG("[relay] read error from %s: %s", log::Escape(client_->ID).c_str(),
                  log::Escape(r.err.text()).c_str());
    }
    TearDown(conn);
  }

  void Register(websocket::Conn& conn, std::string_view data) {
    // The first message, text or binary alike, must be a registration.
    protocol::Register reg;
    if (!protocol::Decode(data, &reg).ok() || reg.Type != protocol::TypeRegister) {
      TOLVANE_LOG("[relay] invalid registration message");
      kRegistrationInvalid.Add();
      CountEnd(EndReason::kRegistrationRefused);
      SendRegistrationError(conn, protocol::ErrInvalidRegistration);
      Leave();
      conn.Close();
      return;
    }
    if (reg.Hash.empty() || reg.ClientID.empty() || (reg.Mode != "share" && reg.Mode != "use")) {
      kRegistrationMissing.Add();
      CountEnd(EndReason::kRegistrationRefused);
      SendRegistrationError(conn, protocol::ErrMissingFields);
      Leave();
      conn.Close();
      return;
    }
    // The read deadline is not renewed for the registration itself. client_ is set before
    // Register, so that teardown unregisters it even if Register fails part way.
    client_ = std::make_shared<Client>(
        std::move(reg.ClientID), std::move(reg.Hash), std::move(reg.Mode), std::move(reg.Name),
        std::make_shared<WebSocketClientConn>(conn.shared_from_this()));
    // The hub keeps the fields for the client's life: they count against the memory budget as
    // the connection's, so that clients registered with huge names are the first to go.
    conn.CountHeld(RegistrationBytes(*client_));
    kRegistrationOk.Add();
    Leave();
    state_ = &kRegisteredConnections;
    state_->Inc();
    // A group busy with other joins and departures takes this one in its turn, on the thread
    // handling them: until then the connection is not read, so that its messages follow its
    // registration, and no loop waits for the group.
    std::shared_ptr<Session> self = shared_from_this();
    std::shared_ptr<websocket::Conn> c = conn.shared_from_this();
    loop::Loop* loop = loop_;
    bool now = shared_->hub->Register(client_, [self, c, loop] {
      // Without memory for the hand-back, the read deadline ends the connection in time.
      (void)loop->Post([self, c] { self->Joined(*c); });
    });
    if (now) {
      loop_->Schedule(&ping_timer_, loop_->Now() + shared_->options.ping_period);
    } else {
      joining_ = true;
      conn.PauseReading();
    }
  }

  // The hub has done the registration it had queued.
  void Joined(websocket::Conn& conn) {
    joining_ = false;
    if (leave_after_join_) {
      // The connection ended meanwhile: the client leaves now, after its join.
      Unregister();
      return;
    }
    loop_->Schedule(&ping_timer_, loop_->Now() + shared_->options.ping_period);
    conn.ResumeReading();
  }

  void Unregister() {
    try {
      shared_->hub->Unregister(client_);
    } catch (const std::bad_alloc&) {
      TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
    }
    client_.reset();
  }

  // A ping every period; one that cannot be queued for want of memory is tried again at the
  // next period, and one on a failed connection ends the pings.
  void Ping() {
    if (client_ == nullptr) return;
    Error err = client_->WritePing();
    if (err.ok()) kPingsSent.Add();
    if (!err.ok() && err.kind() != ErrorKind::kNoMemory) return;
    loop_->Schedule(&ping_timer_, loop_->Now() + shared_->options.ping_period);
  }

  void TearDown(websocket::Conn& conn) {
    loop::WakeBatch batch;
    loop_->Cancel(&ping_timer_);
    if (client_ != nullptr) {
      if (joining_) {
        leave_after_join_ = true;  // a departure must follow its own join
      } else {
        Unregister();
      }
    }
    Leave();
    conn.Close();
  }

  std::shared_ptr<RelayState> shared_;
  loop::Loop* loop_;
  std::shared_ptr<Client> client_;
  bool joining_ = false;           // the hub has the registration queued
  bool leave_after_join_ = false;  // and the connection has ended meanwhile
  loop::Timer ping_timer_;
  const metrics::Gauge* state_ = nullptr;  // the gauge counting this connection now
};

}  // namespace

void HandleWebSocket(const std::shared_ptr<RelayState>& shared, http::ResponseWriter& w,
                     const http::Request& r) {
  websocket::UpgradeResult up = websocket::Upgrade(w, r);
  if (!up.err.ok()) {
    TOLVANE_LOG("[relay] upgrade error: %s", log::Escape(up.err.text()).c_str());
    return;
  }
  // From here on every way out closes the TCP connection; the relay never sends a close frame
  // itself.
  std::shared_ptr<websocket::Conn> conn = std::move(up.conn);
  loop::Loop* loop = loop::Loop::Current();
  conn->SetWriteTimeout(shared->options.write_timeout);
  conn->SetSlowConsumerLimit(shared->options.slow_consumer_limit);
  conn->SetBudget(shared->budget);
  conn->SetReadLimit(kReadLimit);
  conn->SetMessageTimeout(shared->options.message_timeout);
  auto session = std::make_shared<Session>(shared, loop);
  session->Arrive();
  Error err = conn->Start(loop, session);
  if (!err.ok()) {
    session->Leave();
    kUpgradeStartFailed.Add();
    TOLVANE_LOG("[relay] upgrade error: %s", log::Escape(err.text()).c_str());
    conn->Close();
    return;
  }
  CountRequest(r.path, 101);
  conn->SetReadDeadline(loop->ReadClock() + shared->options.read_timeout);
}

}  // namespace tolvane::relay
