#include "internal/bridge/bridge.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>

#include "internal/bridge/backoff.h"
#include "internal/bridge/messages.h"
#include "internal/log/log.h"

namespace tolvane::bridge {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using log::Escape;

class Runner final : public RelayHandler {
 public:
  Runner(asio::io_context& io, const BridgeOptions& options, Session* session)
      : io_(io),
        options_(options),
        session_(session),
        retry_(io),
        stop_timer_(io),
        signals_(io, SIGINT, SIGTERM),
        backoff_(std::random_device{}()) {
    signals_.async_wait([this](const ErrorCode& ec, int sig) {
      if (!ec) Stop(sig == SIGINT ? "SIGINT" : "SIGTERM", 0);
    });
  }

  void Connect() {
    if (stopping_) return;
    registered_ = false;
    open_ = false;
    TOLVANE_LOG("[bridge] connecting to %s", Escape(options_.relay.url.Text()).c_str());
    conn_ = NewRelayConn(io_, options_.relay, this);
    conn_->Start();
  }

  int exit_status() const { return exit_status_; }

  void OnOpen() override {
    TOLVANE_LOG("[bridge] connected to %s", Escape(options_.relay.url.Text()).c_str());
    open_ = true;
    backoff_.Up(std::chrono::steady_clock::now());
    conn_->SendText(
        RegisterMessage(options_.hash, options_.mode, options_.client_id, options_.name));
    // The relay acknowledges nothing; its answer to a ping shows the registration was handled.
    conn_->SendText(PingMessage());
    session_->Up(conn_);
  }

  void OnText(std::string_view text) override {
    Incoming in;
    Error err = DecodeIncoming(text, &in);
    if (!err.ok()) {
      TOLVANE_LOG("[bridge] invalid message from the relay: %s", Escape(err.text()).c_str());
      return;
    }
    if (in.type == "pong") {
      if (!registered_) {
        registered_ = true;
        TOLVANE_LOG("[bridge] registered as %s (mode %s)", Escape(options_.client_id).c_str(),
                    options_.mode.c_str());
      }
      return;
    }
    if (in.type == "error") {
      TOLVANE_LOG("[bridge] registration refused: %s", Escape(in.message).c_str());
      return;
    }
    session_->Text(in, text);
  }

  void OnBinary(std::string_view frame) override { session_->Frame(frame); }

  void OnClosed(const CloseInfo& info) override {
    conn_ = nullptr;
    if (stopping_) {
      session_->Down("bridge stopping");
      io_.stop();
      return;
    }
    if (info.code == kCloseReplaced) {
      TOLVANE_LOG("[bridge] replaced: another bridge registered as %s (close %u%s%s); stopping",
                  Escape(options_.client_id).c_str(), info.code, info.reason.empty() ? "" : ": ",
                  Escape(info.reason).c_str());
      session_->Down("replaced by another bridge");
      Stop(nullptr, kExitReplaced);
      return;
    }
    std::string cause = info.err.text();
    if (info.code != 0) {
      cause = "closed by the relay with " + std::to_string(info.code);
      if (!info.reason.empty()) cause += ": " + info.reason;
    }
    session_->Down("relay connection lost");
    const auto delay = backoff_.Next(std::chrono::steady_clock::now());
    TOLVANE_LOG("[bridge] %s: %s; reconnecting in %.1f s",
                info.upgraded ? "connection lost" : "connection failed", Escape(cause).c_str(),
                static_cast<double>(delay.count()) / 1000.0);
    retry_.expires_after(delay);
    retry_.async_wait([this](const ErrorCode& ec) {
      if (!ec) Connect();
    });
  }

  // Stops: `signal` names the cause for the log line (none for a replaced bridge).
  void Stop(const char* signal, int status) {
    if (stopping_) return;
    stopping_ = true;
    exit_status_ = status;
    if (signal != nullptr) TOLVANE_LOG("[bridge] stopping on %s", signal);
    ErrorCode ignored;
    signals_.cancel(ignored);
    retry_.cancel();
    session_->Stop();
    if (conn_ && !open_) {
      // Still connecting: nothing to tell the relay.
      conn_->Abort();
      conn_ = nullptr;
    }
    if (conn_) {
      conn_->Close();
      // A relay that does not answer the close does not hold the process up for long.
      stop_timer_.expires_after(std::chrono::seconds(3));
      stop_timer_.async_wait([this](const ErrorCode& ec) {
        if (!ec) io_.stop();
      });
    } else {
      io_.stop();
    }
  }

 private:
  asio::io_context& io_;
  const BridgeOptions& options_;
  Session* const session_;
  asio::steady_timer retry_;
  asio::steady_timer stop_timer_;
  asio::signal_set signals_;
  Backoff backoff_;
  std::shared_ptr<RelayConn> conn_;
  bool registered_ = false;
  bool open_ = false;
  bool stopping_ = false;
  int exit_status_ = 0;
};

}  // namespace

int Run(const BridgeOptions& options) {
  asio::io_context io(1);
  std::unique_ptr<Session> session;
  if (options.mode == "share") {
    session = std::make_unique<ShareSession>(io, options.client_id, options.name, options.share);
  } else {
    auto use = std::make_unique<UseSession>(io, options.client_id, options.name, options.use);
    Error err = use->Listen();
    if (!err.ok()) {
      TOLVANE_LOG("[bridge] %s", err.text().c_str());
      return 1;
    }
    session = std::move(use);
  }
  TOLVANE_LOG("[bridge] starting in mode %s as %s", options.mode.c_str(),
              Escape(options.client_id).c_str());
  Runner runner(io, options, session.get());
  runner.Connect();
  io.run();
  const int status = runner.exit_status();
  session.reset();
  return status;
}

}  // namespace tolvane::bridge
