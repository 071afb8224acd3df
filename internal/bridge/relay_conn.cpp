/*
 * Runs one client WebSocket connection to the relay on an asio io_context, over plain TCP or TLS.
 * Start leads through resolving, connecting, the TLS handshake if there is one, and the upgrade;
 * then OnOpen is called, and reading, writing and a liveness tick run side by side. Incoming
 * messages go to the handler whole, while outgoing ones wait in a queue that is written one at a
 * time. Whatever ends the connection goes through Fail, which reports it once, except Abort, which
 * ends it without a report.
 */
#include "internal/bridge/relay_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>
#include <vector>

namespace tolvane::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

// Beast masks each client frame through a buffer of this size; larger buffers mean fewer
// socket writes for the large tunnel frames.
constexpr size_t kWriteBufferBytes = 256 * 1024;

// Liveness is checked once a tick rather than by a timer re-armed on every read: a ping goes
// out after kPingTicks ticks in which nothing was read (10-11 s of silence), and the connection
// is taken for lost after kLostTicks such ticks (19-20 s of silence, within kIdleTimeout).
constexpr std::chrono::seconds kTick{1};
constexpr int kPingTicks = static_cast<int>(kIdleTimeout / kTick) / 2;
constexpr int kLostTicks = static_cast<int>(kIdleTimeout / kTick) - 1;

// Maps a code to the kind the caller acts on, with `what` as the prefix of the text. The category
// test comes last and changes only kIO, so a closed WebSocket or an oversized message keeps its
// more exact kind although it is in the same category.
Error FromCode(const char* what, const ErrorCode& ec) {
  ErrorKind kind = ErrorKind::kIO;
  if (ec == beast::error::timeout || ec == asio::error::timed_out) kind = ErrorKind::kTimeout;
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    kind = ErrorKind::kClosed;
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    kind = ErrorKind::kLimit;
  }
  if (ec.category() == ErrorCode(websocket::error::closed).category() ||
      ec.category() == ErrorCode(beast::http::error::bad_target).category()) {
    if (kind == ErrorKind::kIO) kind = ErrorKind::kProtocol;
  }
  return Error::New(kind, std::string(what) + ": " + ec.message());
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A TLS context that verifies the relay's certificate chain against the system's CAs or the
// given file. Errors in the file come out at the handshake as a verification failure.
struct TlsContext {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  Error err;
  explicit TlsContext(const std::string& ca_file) {
    ErrorCode ec;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    if (ca_file.empty()) {
      ctx.set_default_verify_paths(ec);
    } else {
      ctx.load_verify_file(ca_file, ec);
    }
    // Kept rather than thrown; NewRelayConn looks at it before it builds a connection.
    if (ec) err = Error::New("CA certificates " + ca_file + ": " + ec.message());
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }
};

// Each pending operation holds a shared_ptr to the connection, so the object lives until its last
// callback has run, and it must be owned by a shared_ptr before Start. After done_ is set, those
// callbacks return at once. The queue and the flags have no lock, so calls must not run at the
// same time as the io_context's handlers.
template <class Stream>
class Conn final : public RelayConn, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Conn(asio::io_context& io, const RelayConfig& config, RelayHandler* handler,
       std::unique_ptr<TlsContext> tls)
      : config_(config),
        handler_(handler),
        tls_(std::move(tls)),
        resolver_(io),
        tick_(io),
        ws_(MakeStream(io, tls_.get())) {}

  void Start() override {
    auto self = this->shared_from_this();
    resolver_.async_resolve(config_.url.host, config_.url.port,
                            [self](const ErrorCode& ec, tcp::resolver::results_type results) {
                              self->Resolved(ec, results);
                            });
  }

  // May be called before the connection is open: the message waits in the queue, and Upgraded
  // starts the writing. After Close or the end of the connection it is dropped.
  void SendText(std::string text) override {
    if (done_ || closing_) return;
    queued_ += text.size();
    out_.push_back(Out{std::move(text), nullptr, 0, nullptr, 0});
    Pump();
  }

  // The bytes are not copied into the queue. The entry holds `owner` while it is queued, and
  // FrameWritten(slot) tells the owner that the frame's memory is no longer needed.
  void SendFrame(const uint8_t* frame, size_t size, std::shared_ptr<FrameOwner> owner,
                 int slot) override {
    if (done_ || closing_) return;  // the owner's tunnel is closed with the connection
    queued_ += size;
    out_.push_back(Out{{}, frame, size, std::move(owner), slot});
    Pump();
  }

  // Pauses are counted, so reading goes on only after as many resumes. A read already under way is
  // not cancelled, and a message it completes is still delivered.
  void PauseReading() override { ++pauses_; }
  void ResumeReading() override {
    if (pauses_ > 0 && --pauses_ == 0) Read();
  }

  // What is queued is still written before the close frame goes out. If the connection is not open
  // yet, the upgrade is finished first.
  void Close() override {
    if (done_ || closing_) return;
    closing_ = true;
    Pump();
  }

  // OnClosed is not called after this. done_ is set before Drop, so the callbacks of the cancelled
  // operations find it and do nothing.
  void Abort() override {
    if (done_) return;
    done_ = true;
    Drop();
  }

  size_t QueuedBytes() const override { return queued_; }

 private:
  struct Out {
    std::string text;
    const uint8_t* frame;
    size_t size;
    std::shared_ptr<FrameOwner> owner;
    int slot;
  };

  static websocket::stream<Stream> MakeStream(asio::io_context& io, TlsContext* tls) {
    if constexpr (kTls) {
      return websocket::stream<Stream>(io, tls->ctx);
    } else {
      (void)tls;
      return websocket::stream<Stream>(io);
    }
  }

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(ws_); }

  void Resolved(const ErrorCode& ec, const tcp::resolver::results_type& results) {
    if (done_) return;
    if (ec) return Fail(FromCode("resolve", ec));
    // The deadline starts here and also covers the TLS handshake, until Upgrade lifts it;
    // resolving the name is not included.
    Tcp().expires_after(kConnectTimeout);
    auto self = this->shared_from_this();
    Tcp().async_connect(results,
                        [self](const ErrorCode& ec, const tcp::endpoint&) { self->Connected(ec); });
  }

  void Connected(const ErrorCode& ec) {
    if (done_) return;
    if (ec) return Fail(FromCode("connect", ec));
    ErrorCode ignored;
    // Small messages go out at once instead of waiting to be merged. A failure costs only delay,
    // so it is ignored.
    Tcp().socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      SSL* ssl = ws_.next_layer().native_handle();
      const std::string& host = config_.url.host;
      // The chain check alone would accept a valid certificate issued for some other host, so the
      // expected name or address is set as well. An IP address needs its own call, and no server
      // name is sent for it, since SNI carries only DNS names.
      if (!config_.url.host_is_ip) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
      }
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      auto self = this->shared_from_this();
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self](const ErrorCode& ec) { self->Secured(ec); });
    } else {
      Upgrade();
    }
  }

  void Secured(const ErrorCode& ec) {
    if (done_) return;
    if (ec) {
      std::string what = "TLS handshake";
      if constexpr (kTls) {
        // The handshake's error code is often generic; the verify result names the actual cause,
        // such as an expired certificate.
        const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (verify != X509_V_OK) {
          what += " (certificate: ";
          what += X509_verify_cert_error_string(verify);
          what += ")";
        }
      }
      return Fail(FromCode(what.c_str(), ec));
    }
    Upgrade();
  }

  void Upgrade() {
    // From here the WebSocket stream runs its own timeouts, and Beast requires that the TCP
    // stream's timer is off then.
    Tcp().expires_never();
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = kConnectTimeout;
    // No idle timeout of Beast's: it re-arms a timer on every read. Tick() watches instead.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    // Pings and pongs count as something received.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { ++received_; });
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "tolvane-bridge");
    }));
    // A longer message ends the connection with an error that FromCode turns into kLimit.
    ws_.read_message_max(kReadLimit);
    // Each message is sent as a single frame, even when it is larger than the write buffer.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    auto self = this->shared_from_this();
    ws_.async_handshake(response_, config_.url.host_header, config_.url.target,
                        [self](const ErrorCode& ec) { self->Upgraded(ec); });
  }

  void Upgraded(const ErrorCode& ec) {
    if (done_) return;
    if (ec) {
      std::string what = "upgrade";
      if (response_.result_int() != 0 &&
          response_.result() != beast::http::status::switching_protocols) {
        what += " answered with HTTP " + std::to_string(response_.result_int());
      }
      Error err = FromCode(what.c_str(), ec);
      // The kind from FromCode is replaced, so any failure of the upgrade, a timeout included, is
      // reported as kProtocol; only the text is kept.
      return Fail(Error::New(ErrorKind::kProtocol, err.text()));
    }
    // Set before OnOpen, so that messages the handler sends there are written right away. The
    // handler may also abort the connection, hence the check after it. The last Pump sends what
    // was queued before the connection opened.
    open_ = true;
    Tick();
    handler_->OnOpen();
    if (done_) return;
    Read();
    Pump();
  }

  void Tick() {
    auto self = this->shared_from_this();
    tick_.expires_after(kTick);
    tick_.async_wait([self](const ErrorCode& ec) {
      if (ec || self->done_) return;
      self->Ticked();
    });
  }

  // received_ is compared with its value at the last tick, so a read costs only an increment. With
  // a timeout of 20 s, a ping goes out at the 10th silent tick and the connection fails at the
  // 19th. A pong raises received_ through the control callback, which resets the count.
  void Ticked() {
    if (received_ != received_at_tick_) {
      received_at_tick_ = received_;
      idle_ticks_ = 0;
      pinged_ = false;
    } else {
      ++idle_ticks_;
    }
    if (idle_ticks_ >= kLostTicks) {
      return Fail(Error::New(ErrorKind::kTimeout, "read: nothing received for " +
                                                      std::to_string(kIdleTimeout.count()) + " s"));
    }
    // pinged_ allows one ping per silence; without it, every later tick would send another.
    if (idle_ticks_ >= kPingTicks && !pinged_ && !closing_) {
      pinged_ = true;
      auto self = this->shared_from_this();
      // The ping bypasses the queue: Beast allows it while a message is being written.
      ws_.async_ping({}, [self](const ErrorCode& ec) {
        if (ec && !self->done_) self->Fail(FromCode("ping", ec));
      });
    }
    Tick();
  }

  // A message is read piece by piece: each piece counts as something received, so that a
  // large message on a slow link keeps the connection alive.
  void Read() {
    // Beast allows one read at a time, which reading_ ensures. The other conditions let callers
    // call this freely; whoever changes one of them calls it again.
    if (done_ || !open_ || reading_ || pauses_ > 0) return;
    reading_ = true;
    auto self = this->shared_from_this();
    ws_.async_read_some(in_.prepare(ws_.read_size_hint(in_)),
                        [self](const ErrorCode& ec, size_t n) { self->Got(ec, n); });
  }

  void Got(const ErrorCode& ec, size_t n) {
    reading_ = false;
    if (done_) return;
    ++received_;
    in_.commit(n);
    if (ec) {
      CloseInfo info;
      if (ec == websocket::error::closed) {
        info.code = ws_.reason().code;
        info.reason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
      }
      return Fail(FromCode("read", ec), std::move(info));
    }
    // The piece stays in in_, and the next read appends to it until the message is complete.
    if (!ws_.is_message_done()) return Read();
    const auto data = in_.cdata();
    // The view points into in_, which is emptied after the handler returns, so a handler that
    // needs the bytes later must copy them.
    const std::string_view message(static_cast<const char*>(data.data()), data.size());
    if (ws_.got_text()) {
      handler_->OnText(message);
    } else {
      handler_->OnBinary(message);
    }
    in_.consume(in_.size());
    // A large message's buffer is not kept for the rest of the connection.
    if (in_.capacity() > 2 * kRelayReadLimit) in_.shrink_to_fit();
    // The handler may have paused or aborted; Read checks for both.
    Read();
  }

  // Starts the next write if none is running; Wrote calls it again, so the queue drains in order.
  void Pump() {
    if (done_ || !open_ || writing_) return;
    if (head_ == out_.size()) {
      // Everything is written: the vector keeps its room for the next messages.
      out_.clear();
      head_ = 0;
      // Reached only with an empty queue, so the close frame follows the last message. Reading
      // goes on meanwhile, and if it sees the close first, it reports it and the callback here
      // finds done_ set.
      if (closing_ && !close_sent_) {
        close_sent_ = true;
        auto self = this->shared_from_this();
        ws_.async_close(websocket::close_code::normal, [self](const ErrorCode& ec) {
          if (self->done_) return;
          CloseInfo info;
          info.code = websocket::close_code::normal;
          self->Fail(ec ? FromCode("close", ec) : Error::New(ErrorKind::kClosed, "closed"),
                     std::move(info));
        });
      }
      return;
    }
    writing_ = true;
    const Out& o = out_[head_];
    // Only frames have an owner, so this also tells text messages from binary ones.
    ws_.text(o.owner == nullptr);
    auto self = this->shared_from_this();
    auto done = [self](const ErrorCode& ec, size_t) { self->Wrote(ec); };
    if (o.owner == nullptr) {
      ws_.async_write(asio::buffer(o.text), std::move(done));
    } else {
      ws_.async_write(asio::buffer(o.frame, o.size), std::move(done));
    }
  }

  void Wrote(const ErrorCode& ec) {
    writing_ = false;
    if (done_) return;
    if (ec) return Fail(FromCode("write", ec));
    // Taken out of the queue first, so the entry and its owner stay valid during FrameWritten even
    // if that call queues more frames and the vector grows.
    Out o = std::move(out_[head_++]);
    // For example, with 64 of 128 entries written, 64 are dropped and 64 moved. Since at least
    // half are dropped, no more entries are moved than dropped.
    if (head_ >= 64 && 2 * head_ >= out_.size()) {
      // A queue that never empties drops its written front now and then.
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    // Subtracted only now, so QueuedBytes includes the message being written.
    queued_ -= o.owner == nullptr ? o.text.size() : o.size;
    if (o.owner != nullptr) o.owner->FrameWritten(o.slot);
    Pump();
  }

  // The first failure wins: later ones find done_ set, so OnClosed is called at most once. Drop
  // comes first, so the handler sees an empty queue and a closed socket. `upgraded` tells it
  // whether the connection had ever opened.
  void Fail(Error err, CloseInfo info = {}) {
    if (done_) return;
    done_ = true;
    info.err = std::move(err);
    info.upgraded = open_;
    Drop();
    handler_->OnClosed(info);
  }

  // Closes the socket without a close frame; pending operations then complete with an error.
  // Frames still queued are released without FrameWritten.
  void Drop() {
    ErrorCode ignored;
    resolver_.cancel();
    tick_.cancel();
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().socket().close(ignored);
    out_.clear();
    head_ = 0;
    queued_ = 0;
  }

  const RelayConfig config_;
  // Not owned: the handler must stay alive until OnClosed or until it has called Abort.
  RelayHandler* const handler_;
  const std::unique_ptr<TlsContext> tls_;  // before ws_, which uses it
  tcp::resolver resolver_;
  asio::steady_timer tick_;
  websocket::stream<Stream> ws_;
  websocket::response_type response_;
  beast::flat_buffer in_;
  // The write queue: out_[head_] is being written or next; a vector rather than a deque, so
  // that a steady stream of frames allocates nothing once it has grown.
  std::vector<Out> out_;
  size_t head_ = 0;
  size_t queued_ = 0;
  int pauses_ = 0;
  uint64_t received_ = 0;  // reads completed and control frames seen
  uint64_t received_at_tick_ = 0;
  int idle_ticks_ = 0;  // ticks in a row in which nothing was received
  bool pinged_ = false;
  bool open_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool done_ = false;
};

// A connection that fails at once (a CA file that cannot be read), through the handler.
class Failed final : public RelayConn, public std::enable_shared_from_this<Failed> {
 public:
  Failed(asio::io_context& io, RelayHandler* handler, Error err)
      : io_(io), handler_(handler), err_(std::move(err)) {}
  void Start() override {
    auto self = shared_from_this();
    // Posted rather than called directly, so that OnClosed comes from the io_context, as with a
    // real connection, and not while the caller is still inside Start.
    asio::post(io_, [self] {
      if (self->done_) return;
      self->done_ = true;
      CloseInfo info;
      info.err = self->err_;
      self->handler_->OnClosed(info);
    });
  }
  void SendText(std::string) override {}
  void SendFrame(const uint8_t*, size_t, std::shared_ptr<FrameOwner>, int) override {}
  void PauseReading() override {}
  void ResumeReading() override {}
  void Close() override {}
  // Also stops an OnClosed that is posted but has not run yet.
  void Abort() override { done_ = true; }
  size_t QueuedBytes() const override { return 0; }

 private:
  asio::io_context& io_;
  RelayHandler* handler_;
  Error err_;
  bool done_ = false;
};

}  // namespace

// Nothing happens on the network before Start. Even a CA file that cannot be loaded gives a
// connection object, so the caller handles that error in OnClosed like any other.
std::shared_ptr<RelayConn> NewRelayConn(asio::io_context& io, const RelayConfig& config,
                                        RelayHandler* handler) {
  if (!config.url.tls) return std::make_shared<Conn<PlainStream>>(io, config, handler, nullptr);
  auto tls = std::make_unique<TlsContext>(config.ca_file);
  if (!tls->err.ok()) return std::make_shared<Failed>(io, handler, tls->err);
  return std::make_shared<Conn<TlsStream>>(io, config, handler, std::move(tls));
}

}  // namespace tolvane::bridge
