#include "internal/relay/server/server.h"

#include <cxxabi.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/server.h"
#include "internal/log/log.h"
#include "internal/loop/loop.h"
#include "internal/protocol/messages.h"
#include "internal/relay/hub/hub.h"
#include "internal/relay/server/pinger.h"
#include "internal/websocket/websocket.h"

namespace tolvane::relay {
namespace {

using Clock = std::chrono::steady_clock;

// The largest message read from a client.
constexpr int64_t kReadLimit = 1048576;

constexpr std::string_view kHealthBody = "{\"status\":\"ok\"}\n";

// A registered client's connection as the hub sees it.
class WebSocketClientConn final : public ClientConn {
 public:
  explicit WebSocketClientConn(std::shared_ptr<websocket::Conn> conn) : conn_(std::move(conn)) {}
  Error WriteText(std::string_view payload) override {
    return conn_->WriteMessage(websocket::MessageType::Text, payload);
  }
  Error WriteBinary(std::string_view payload) override {
    return conn_->WriteMessage(websocket::MessageType::Binary, payload);
  }
  Error WriteBufferedText(std::string_view payload) override {
    return conn_->WriteBufferedText(payload);
  }
  Error WritePing() override { return conn_->WritePing({}); }
  bool Congested() const override { return conn_->Congested(); }
  void WaitUncongested() override { conn_->WaitUncongested(); }

 private:
  const std::shared_ptr<websocket::Conn> conn_;
};

// What the connection threads share with the Server. Held by shared_ptr from every route, so
// connections that outlive a Server object (in tests) still find it.
struct Shared {
  Shared(ServerOptions o) : options(o), hub(NewHub()), pinger(o.ping_period) {}
  const ServerOptions options;
  std::unique_ptr<Hub> hub;
  Pinger pinger;
};

void SendRegistrationError(websocket::Conn& conn, std::string_view message) {
  protocol::ErrorMsg reply{std::string(protocol::TypeError), std::string(message)};
  (void)conn.WriteBufferedText(protocol::EncodeJSON(reply));  // given up without a word
}

void handleHealth(http::ResponseWriter& w, const http::Request&) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(kHealthBody);
}

// Registration and the read loop of one upgraded connection; returns when the connection is to
// be torn down (by handleWebSocket). *client is set once a Client exists, *done once its pinger
// runs.
void serveWebSocket(Shared& shared, const std::shared_ptr<websocket::Conn>& conn,
                    std::shared_ptr<Client>* client, Pinger::Done* done) {
  const auto read_timeout = shared.options.read_timeout;
  // The first message, text or binary alike, must be a registration.
  websocket::ReadResult first = conn->ReadMessage();
  if (!first.err.ok()) {
    TOLVANE_LOG("[relay] read error during registration: %s",
                log::Escape(first.err.text()).c_str());
    return;
  }
  protocol::Register reg;
  if (!protocol::Decode(first.data, &reg).ok() || reg.Type != protocol::TypeRegister) {
    TOLVANE_LOG("[relay] invalid registration message");
    SendRegistrationError(*conn, protocol::ErrInvalidRegistration);
    return;
  }
  if (reg.Hash.empty() || reg.ClientID.empty() || (reg.Mode != "share" && reg.Mode != "use")) {
    SendRegistrationError(*conn, protocol::ErrMissingFields);
    return;
  }

  // The read deadline is not renewed for the registration itself.
  // *client is set before Register, so that teardown unregisters it even if Register fails
  // part way.
  *client =
      std::make_shared<Client>(std::move(reg.ClientID), std::move(reg.Hash), std::move(reg.Mode),
                               std::move(reg.Name), std::make_shared<WebSocketClientConn>(conn));
  const std::shared_ptr<Client>& c = *client;
  Hub& hub = *shared.hub;
  hub.Register(c);
  *done = shared.pinger.Start(c);

  for (;;) {
    websocket::ReadResult msg = conn->ReadMessage();
    if (!msg.err.ok()) {
      if (msg.is_close_error && msg.close_code != 1000 && msg.close_code != 1001) {
        TOLVANE_LOG("[relay] read error from %s: %s", log::Escape(c->ID).c_str(),
                    log::Escape(msg.err.text()).c_str());
      }
      break;
    }
    conn->SetReadDeadline(Clock::now() + read_timeout);
    if (msg.type == websocket::MessageType::Text) {
      hub.HandleTextMessage(c, msg.data);
    } else {
      hub.HandleBinaryMessage(c, msg.data);
    }
    // Back-pressure, outside every lock: the next message is read only once the recipients of
    // this one have room again.
    Client::AwaitRecipients();
  }
}

void handleWebSocket(Shared& shared, http::ResponseWriter& w, const http::Request& r) {
  websocket::UpgradeResult up = websocket::Upgrade(w, r);
  if (!up.err.ok()) {
    TOLVANE_LOG("[relay] upgrade error: %s", log::Escape(up.err.text()).c_str());
    return;
  }
  // From here on every way out closes the TCP connection; the handler never sends a close
  // frame itself.
  std::shared_ptr<websocket::Conn> conn = std::move(up.conn);
  const auto read_timeout = shared.options.read_timeout;
  conn->SetWriteTimeout(shared.options.write_timeout);
  conn->SetReadLimit(kReadLimit);
  conn->SetReadDeadline(Clock::now() + read_timeout);
  websocket::Conn* raw = conn.get();  // the handler lives inside the Conn it refers to
  conn->SetPongHandler(
      [raw, read_timeout](std::string_view) { raw->SetReadDeadline(Clock::now() + read_timeout); });

  // An exception (an allocation failure) ends this connection only: it is logged, and the
  // client, if registered, is torn down like after a failed read.
  std::shared_ptr<Client> client;
  Pinger::Done done;
  try {
    serveWebSocket(shared, conn, &client, &done);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
  }

  // Teardown, in this order.
  if (client) {
    done.Fire();
    try {
      shared.hub->Unregister(client);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
    }
  }
  conn->Close();
}

class ServerImpl final : public Server {
 public:
  ServerImpl(std::string addr, ServerOptions options)
      : shared_(std::make_shared<Shared>(options)), addr_(std::move(addr)) {
    loops_error_ = loop::LoopGroup::Start(loop::LoopGroup::DefaultSize(), &loops_);
    if (!loops_error_.ok()) return;
    http_ = std::make_unique<http::Server>(*loops_);
    http_->Handle("/ws", [shared = shared_](http::ResponseWriter& w, const http::Request& r) {
      handleWebSocket(*shared, w, r);
    });
    http_->Handle("/health", handleHealth);
  }

  Error Run() override {
    TOLVANE_LOG("[relay] starting on %s", addr_.c_str());
    Error err = Listen();
    if (!err.ok()) return err;
    return Serve();
  }
  Error Listen() override { return http_ ? http_->Listen(addr_) : loops_error_; }
  int Port() const override { return http_ ? http_->Port() : 0; }
  Error Serve() override { return http_ ? http_->Serve() : loops_error_; }
  void Shutdown() override {
    if (http_) http_->Shutdown();
  }

 private:
  std::shared_ptr<Shared> shared_;  // holds the Hub
  const std::string addr_;
  // The event loops that carry the connections; they outlive the HTTP server.
  std::unique_ptr<loop::LoopGroup> loops_;
  Error loops_error_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace

std::unique_ptr<Server> NewServer(std::string addr, ServerOptions options) {
  return std::make_unique<ServerImpl>(std::move(addr), options);
}

}  // namespace tolvane::relay
