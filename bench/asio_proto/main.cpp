// tolvane_asio_proto: the relay's I/O layer rebuilt on standalone Asio (C++20 coroutines), to
// compare with the relay's own event loops under the same load. Everything but the I/O is the
// relay's own code: the Hub and its Client records, the frame codec and the resumable frame
// reader, the accept key, the HTTP request parser, the registration rules.
//
//   tolvane_asio_proto -addr 127.0.0.1 -port 8080 [-threads N] [-write post|direct]
//                      [-read buffer|wait] [-shared] [-poll-us N]
//
// Shape: one io_context per thread (by default one thread per CPU the process may run on), each
// run by its own thread; the acceptor runs on the first and hands the sockets out round-robin.
// With "-shared" instead: one io_context run by all the threads, and a strand per connection.
// As the relay's own loops do, a thread that just had work polls for more for up to 200 µs
// ("-poll-us"; the window adapts) before it sleeps in the kernel.
// Every connection is one coroutine on its context (or strand): it reads the HTTP request head,
// answers the upgrade, then reads and feeds the frame reader, which hands whole messages to the
// hub. It reads into a 64 KiB buffer of its own with async_read_some ("-read buffer", the
// default), or ("-read wait") waits for readability with async_wait and reads into its thread's
// buffer with a non-blocking read_some, keeping only what a paused read leaves unfed, so that an
// idle connection holds no read buffer. TCP_NODELAY on every socket.
//
// Writes come from any thread (the hub forwards on the sender's thread). Each is framed and
// appended, under the connection's mutex, to its pending batch; when no write is in flight, a
// flush is posted to the connection's context, which sends the whole batch with one async_write
// of a buffer sequence; what arrives meanwhile is gathered into the next batch. Broadcast
// payloads are queued as references, not copied. With "-write direct" the writes follow the
// relay's own loop instead: a write to a connection with nothing queued or in flight goes
// straight to the socket from the writing thread (sendmsg, non-blocking, under the same mutex);
// writes made while a read is being handled are gathered per recipient and sent so when the
// read's bytes have been fed (a Cork); broadcast copies are still posted; only what the socket
// does not take is queued and posted.
//
// Back-pressure as in the relay: a message whose forwards leave a recipient with more than 1 MiB
// queued stops its sender's reading until each such recipient is back below 512 KiB.
//
// Left out (a prototype for a measurement, not a relay): read deadlines, keep-alive pings,
// write progress limits, the slow-consumer limit, the send queue's hard limit, the memory budget,
// metrics, HTTP keep-alive and every HTTP path but "/ws" and "/health", the HTTP layer's limits
// other than the 1 MiB head, the upgrade's Origin check and refusal replies' exact texts, the
// deferred joins of busy groups, and a graceful shutdown. Bytes sent before the 101 reply are
// read as WebSocket frames instead of refusing the handshake.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/message.h"
#include "internal/http/parse.h"
#include "internal/log/log.h"
#include "internal/protocol/messages.h"
#include "internal/relay/hub/client.h"
#include "internal/relay/hub/hub.h"
#include "internal/websocket/frame.h"
#include "internal/websocket/websocket.h"

namespace tolvane::asioproto {
namespace {

using asio::ip::tcp;
using Context = asio::io_context;
using Executor = Context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
// Every connection's work on one strand of a context that all threads run (instead of a context
// per thread).
bool g_shared_context = false;
using SharedPayload = relay::ClientConn::SharedPayload;

constexpr int64_t kReadLimit = 1048576;
constexpr size_t kReadBufferSize = 65536;
// A payload with at least this much still to come is read straight into the message buffer.
constexpr size_t kDirectMin = 16 << 10;
constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr size_t kHighWater = size_t{1} << 20;
constexpr size_t kLowWater = size_t{512} << 10;
// A batch keeps the memory it grew to up to this much, for the next.
constexpr size_t kKeepCapacity = 256 << 10;
// How long a closing connection lets its queued bytes go out.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::string_view kHealthBody = "{\"status\":\"ok\"}\n";
constexpr std::string_view kClosedText = "websocket: connection closed";

enum class WriteMode { kPost, kDirect };
WriteMode g_write_mode = WriteMode::kPost;
// kBuffer: each connection reads into a buffer of its own with async_read_some. kWait: it waits
// for readability (async_wait) and reads into its thread's buffer with a non-blocking read_some,
// keeping only what a paused read leaves unfed.
enum class ReadMode { kBuffer, kWait };
ReadMode g_read_mode = ReadMode::kBuffer;

// The calling thread's read buffer (kWait): what is read into it must be fed before the
// thread's next co_await.
char* ThreadBuffer() {
  static thread_local std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
  return buf.get();
}

// A view of a run of buffers for async_write: the sequence itself is never copied.
struct BufferView {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  const asio::const_buffer* first;
  const asio::const_buffer* last;
  const_iterator begin() const { return first; }
  const_iterator end() const { return last; }
};

// Bytes to send: frame heads and copied payloads in one growing buffer, with references to
// shared payloads placed between them. One thread at a time (the owner's mutex).
class WriteBatch {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void AppendBytes(std::string_view b) {
    bytes_.append(b);
    size_ += b.size();
  }
  void AppendShared(const SharedPayload& p) {
    shared_.push_back({bytes_.size(), p});
    size_ += p->size();
  }
  // The first `n` bytes have been sent.
  void Consume(size_t n) {
    skip_ += n;
    size_ -= n;
  }
  // The buffers still to send, valid until Clear.
  BufferView Buffers() {
    bufs_.clear();
    size_t at = 0;
    for (const auto& s : shared_) {
      if (s.at > at) bufs_.emplace_back(bytes_.data() + at, s.at - at);
      if (!s.payload->empty()) bufs_.emplace_back(s.payload->data(), s.payload->size());
      at = s.at;
    }
    if (bytes_.size() > at) bufs_.emplace_back(bytes_.data() + at, bytes_.size() - at);
    size_t first = 0, skip = skip_;
    while (skip > 0 && skip >= bufs_[first].size()) skip -= bufs_[first++].size();
    if (skip > 0) bufs_[first] += skip;
    return {bufs_.data() + first, bufs_.data() + bufs_.size()};
  }
  void Clear() {
    bytes_.clear();
    shared_.clear();
    size_ = 0;
    skip_ = 0;
    if (bytes_.capacity() > kKeepCapacity) std::string().swap(bytes_);
  }
  void Swap(WriteBatch& o) {
    bytes_.swap(o.bytes_);
    shared_.swap(o.shared_);
    bufs_.swap(o.bufs_);
    std::swap(size_, o.size_);
    std::swap(skip_, o.skip_);
  }

 private:
  struct Ref {
    size_t at;  // where in bytes_ the payload goes
    SharedPayload payload;
  };
  std::string bytes_;
  std::vector<Ref> shared_;
  std::vector<asio::const_buffer> bufs_;
  size_t size_ = 0;  // bytes still to send
  size_t skip_ = 0;  // bytes sent from the front
};

// A connection whose direct writes a Cork holds back.
class Corked {
 public:
  virtual void Uncork() = 0;

 protected:
  ~Corked() = default;
};

// Direct writes made while a read is being handled on the calling thread are gathered, per
// recipient, and sent when the read's bytes have all been fed (at most kMax recipients; writes to
// others go out at once). The relay's own loop does the same.
class Cork {
 public:
  Cork();
  ~Cork();
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;
  static Cork* Current() { return current_; }
  bool Add(std::shared_ptr<Corked> c) {
    if (n_ == kMax) return false;
    conns_[n_++] = std::move(c);
    return true;
  }

 private:
  static constexpr size_t kMax = 16;
  static thread_local Cork* current_;
  bool active_;
  size_t n_ = 0;
  std::shared_ptr<Corked> conns_[kMax];
};

thread_local Cork* Cork::current_ = nullptr;

// One client connection: the HTTP request, the handshake, then the WebSocket. The reading side
// (Run and what it calls, DrainedOne, Abort) runs on the connection's context only; the writes,
// Congested and AddDrainWaiter may be called from any thread.
//
// `Exec` is where the connection's work runs: its io_context's executor when each context has one
// thread, a strand of the one context when several threads share it.
template <class Exec>
class Connection final : public relay::ClientConn,
                         public Corked,
                         public std::enable_shared_from_this<Connection<Exec>> {
 public:
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>, Exec>;

  Connection(Socket socket, Exec executor, relay::Hub* hub)
      : socket_(std::move(socket)),
        executor_(std::move(executor)),
        resume_timer_(executor_),
        hub_(hub) {}

  static asio::awaitable<void> Run(std::shared_ptr<Connection> self);

  Error WriteText(std::string_view p) override {
    return WriteFrames(&p, &kText, &kFin, 1, nullptr);
  }
  Error WriteBinary(std::string_view p) override {
    return WriteFrames(&p, &kBinary, &kFin, 1, nullptr);
  }
  Error WriteBufferedText(std::string_view p) override { return WriteBuffered(p, nullptr); }
  Error WriteText(const SharedPayload& p) override {
    std::string_view v = *p;
    return WriteFrames(&v, &kText, &kFin, 1, &p);
  }
  Error WriteBufferedText(const SharedPayload& p) override { return WriteBuffered(*p, &p); }
  Error WritePing() override {
    std::string_view v;
    return WriteFrames(&v, &kPing, &kFin, 1, nullptr);
  }
  bool Congested() const override { return congested_.load(std::memory_order_acquire); }
  bool AddDrainWaiter(const std::shared_ptr<DrainWaiter>&) override { return false; }
  void Evict(uint16_t, std::string_view) override {  // the prototype sends no close frame
    asio::post(executor_, [self = this->shared_from_this()] { self->Abort(); });
  }

  // If the connection is congested, `waiter` is told (DrainedOne, on its own context) once it
  // has drained below kLowWater or closed, and true is returned.
  // Sends what writes gathered under a Cork (direct writes).
  void Uncork() override;

  bool AddDrainWaiter(const std::shared_ptr<Connection>& waiter) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!congested_.load(std::memory_order_relaxed) || closed_) return false;
    waiters_.push_back(waiter);
    return true;
  }

 private:
  static constexpr uint8_t kText = websocket::kOpText;
  static constexpr uint8_t kBinary = websocket::kOpBinary;
  static constexpr uint8_t kPing = websocket::kOpPing;
  static constexpr bool kFin = true;

  class Sink final : public websocket::FrameSink {
   public:
    explicit Sink(Connection* c) : c_(c) {}
    bool OnMessage(websocket::MessageType type, std::string_view data) override {
      c_->HandleMessage(type, data);
      return !c_->ended_ && c_->drain_waits_ == 0;
    }
    bool OnControl(uint8_t opcode, std::string_view payload) override {
      if (opcode == websocket::kOpPing) {
        const uint8_t pong = websocket::kOpPong;
        (void)c_->WriteFrames(&payload, &pong, &kFin, 1, nullptr);
      } else if (opcode == websocket::kOpClose) {
        // The close frame is echoed, then the connection ends.
        const uint8_t close = websocket::kOpClose;
        (void)c_->WriteFrames(&payload, &close, &kFin, 1, nullptr);
        c_->ended_ = true;
        return false;
      }
      return true;
    }

   private:
    Connection* c_;
  };

  // ---- Reading (the connection's context).

  // Reads the request head and answers it; true once the connection is a WebSocket.
  asio::awaitable<bool> Handshake();
  // Reads at most `cap` bytes into `*dst` (see ReadMode); 0 with `ec` set on failure. A null
  // `*dst` stands for the read buffer (the connection's, or the thread's that reads, which is
  // known only after the wait: a strand's work may move between threads), and is set to it.
  asio::awaitable<size_t> ReadSome(char** dst, size_t cap, asio::error_code& ec);
  // Before a wait: the unfed bytes leave the thread's buffer.
  void KeepUnfed() {
    if (g_read_mode != ReadMode::kWait || data_ == kept_.data()) return;
    kept_.assign(data_ + rpos_, rend_ - rpos_);
    data_ = kept_.data();
    rend_ -= rpos_;
    rpos_ = 0;
  }
  asio::awaitable<void> ReadFrames();
  // Writes `reply` and closes; for requests that are not upgraded.
  asio::awaitable<void> ReplyAndClose(int status, std::string_view reason,
                                      std::string_view content_type, std::string_view body);
  void HandleMessage(websocket::MessageType type, std::string_view data);
  void Register(std::string_view data);
  void RefuseRegistration(std::string_view message) {
    protocol::ErrorMsg reply{std::string(protocol::TypeError), std::string(message)};
    (void)WriteBufferedText(protocol::EncodeJSON(reply));
    ended_ = true;
  }
  // Answers a frame reader's fault with its close frame (none for kTooBigNoClose or kNoMemory).
  void AnswerFault();
  asio::awaitable<void> WaitForDrain();
  void DrainedOne() {
    if (drain_waits_ > 0 && --drain_waits_ == 0) resume_timer_.cancel();
  }
  // Ends the connection as if the peer had gone (a newer registration took its place).
  void Abort() {
    evicted_ = true;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    resume_timer_.cancel();
  }
  asio::awaitable<void> TearDown();

  // ---- Writing (any thread).

  Error WriteBuffered(std::string_view payload, const SharedPayload* shared);
  Error WriteFrames(const std::string_view* parts, const uint8_t* opcodes, const bool* fins,
                    int count, const SharedPayload* shared);
  // Sends the pending batch (the connection's context).
  void Flush();
  void StartWrite();
  void OnWritten(const asio::error_code& ec, size_t n);
  void NotifyDrained(std::vector<std::shared_ptr<Connection>>& waiters);

  Socket socket_;
  const Exec executor_;
  Timer resume_timer_;  // waited on while recipients drain
  relay::Hub* const hub_;

  // Reading state (the connection's context).
  std::unique_ptr<char[]> buf_;  // kBuffer only
  std::string kept_;             // kWait: unfed bytes kept over a wait
  char* data_ = nullptr;         // buf_, kept_ or the thread's buffer
  size_t rpos_ = 0, rend_ = 0;   // unfed bytes of data_
  websocket::FrameReader reader_;
  std::shared_ptr<relay::Client> client_;
  bool ended_ = false;    // the reading is over (close frame, refused registration, fault)
  bool evicted_ = false;  // Abort was called
  int drain_waits_ = 0;   // congested recipients of the last message not yet drained

  // Writing state, under mu_ unless atomic.
  std::mutex mu_;
  WriteBatch pending_;    // appended to by writers
  WriteBatch inflight_;   // being sent by async_write
  bool writing_ = false;  // a flush is posted or a write is in flight
  bool corked_ = false;   // pending_ waits for a Cork's end (direct writes), nothing posted
  bool closed_ = false;   // writes fail from now on
  size_t queued_ = 0;     // bytes in pending_ and inflight_
  std::vector<std::shared_ptr<Connection>> waiters_;
  std::atomic<bool> congested_{false};
};

template <class Exec>
asio::awaitable<void> Connection<Exec>::Run(std::shared_ptr<Connection> self) {
  asio::error_code ec;
  self->socket_.set_option(tcp::no_delay(true), ec);
  if (g_read_mode == ReadMode::kWait) self->socket_.non_blocking(true, ec);
  if (g_read_mode == ReadMode::kBuffer) self->buf_ = std::make_unique<char[]>(kReadBufferSize);
  if (co_await self->Handshake()) co_await self->ReadFrames();
  co_await self->TearDown();
}

template <class Exec>
asio::awaitable<void> Connection<Exec>::ReplyAndClose(int status, std::string_view reason,
                                                      std::string_view content_type,
                                                      std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " ";
  reply.append(reason).append("\r\nContent-Type: ").append(content_type);
  reply.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  reply.append("\r\nConnection: close\r\n\r\n").append(body);
  asio::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
}

template <class Exec>
asio::awaitable<bool> Connection<Exec>::Handshake() {
  std::string head;
  size_t scan = 0, end = 0;
  for (;;) {
    asio::error_code ec;
    char* dst = nullptr;
    size_t n = co_await ReadSome(&dst, kReadBufferSize, ec);
    if (ec) co_return false;
    head.append(dst, n);
    end = http::FindHeadEnd(head, &scan);
    if (end > 0) break;
    if (head.size() > kMaxHeadBytes) {
      co_await ReplyAndClose(431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
                             "431 Request Header Fields Too Large\n");
      co_return false;
    }
  }
  http::Request req;
  http::BodyFraming body;
  http::ParseResult pr = http::ParseRequestHead(std::string_view(head).substr(0, end), &req, &body);
  if (!pr.ok()) {
    co_await ReplyAndClose(pr.status, "Bad Request", "text/plain; charset=utf-8", pr.reason + "\n");
    co_return false;
  }
  if (req.path == "/health") {
    co_await ReplyAndClose(200, "OK", "application/json", kHealthBody);
    co_return false;
  }
  if (req.path != "/ws") {
    co_await ReplyAndClose(404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n");
    co_return false;
  }
  std::string_view key = req.header.Get("Sec-Websocket-Key");
  if (!req.header.HasToken("Connection", "upgrade") ||
      !req.header.HasToken("Upgrade", "websocket") || req.method != "GET" ||
      !req.header.HasToken("Sec-Websocket-Version", "13") || key.size() != 24) {
    co_await ReplyAndClose(400, "Bad Request", "text/plain; charset=utf-8", "Bad Request\n");
    co_return false;
  }
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket::AcceptKey(key) + "\r\n\r\n";
  // Nothing else can write yet: the connection is known to no one until it registers.
  asio::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // What came after the head is the start of the frames.
  const size_t rest = head.size() - end;
  if (g_read_mode == ReadMode::kBuffer) {
    if (rest > kReadBufferSize) co_return false;
    std::memcpy(buf_.get(), head.data() + end, rest);
    data_ = buf_.get();
  } else {
    kept_.assign(head, end);
    data_ = kept_.data();
  }
  rpos_ = 0;
  rend_ = rest;
  co_return true;
}

template <class Exec>
asio::awaitable<size_t> Connection<Exec>::ReadSome(char** dst, size_t cap, asio::error_code& ec) {
  if (g_read_mode == ReadMode::kBuffer) {
    if (*dst == nullptr) *dst = buf_.get();
    co_return co_await socket_.async_read_some(asio::buffer(*dst, cap),
                                               asio::redirect_error(asio::use_awaitable, ec));
  }
  const bool thread_buffer = *dst == nullptr;
  for (;;) {
    if (thread_buffer) *dst = ThreadBuffer();
    const size_t n = socket_.read_some(asio::buffer(*dst, cap), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
    co_await socket_.async_wait(tcp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

template <class Exec>
asio::awaitable<void> Connection<Exec>::ReadFrames() {
  reader_.SetReadLimit(kReadLimit);
  Sink sink(this);
  for (;;) {
    while (rpos_ < rend_) {
      size_t used;
      {
        Cork cork;
        used = reader_.Feed(data_ + rpos_, rend_ - rpos_, sink);
      }
      rpos_ += used;
      if (reader_.fault() != websocket::FrameReader::Fault::kNone) {
        AnswerFault();
        co_return;
      }
      if (ended_) co_return;
      if (drain_waits_ > 0) {
        KeepUnfed();
        co_await WaitForDrain();
        if (evicted_) co_return;
      } else if (used == 0) {
        co_return;  // cannot happen: the reader takes something or says why not
      }
    }
    rpos_ = rend_ = 0;
    if (!kept_.empty()) std::string().swap(kept_);
    asio::error_code ec;
    std::span<char> room = reader_.DirectRoom(kDirectMin);
    if (!room.empty()) {
      char* dst = room.data();
      const size_t n = co_await ReadSome(&dst, room.size(), ec);
      if (ec || evicted_) co_return;
      bool go_on;
      {
        Cork cork;
        go_on = reader_.CommitDirect(n, sink);
      }
      if (reader_.fault() != websocket::FrameReader::Fault::kNone) {
        AnswerFault();
        co_return;
      }
      if (ended_) co_return;
      if (!go_on && drain_waits_ > 0) {
        co_await WaitForDrain();
        if (evicted_) co_return;
      }
      continue;
    }
    char* dst = nullptr;
    const size_t n = co_await ReadSome(&dst, kReadBufferSize, ec);
    if (ec || evicted_) co_return;
    data_ = dst;
    rend_ = n;
  }
}

template <class Exec>
void Connection<Exec>::AnswerFault() {
  char payload[2 + websocket::kMaxControlPayload];
  size_t len = 0;
  int code = 0;
  std::string_view reason;
  switch (reader_.fault()) {
    case websocket::FrameReader::Fault::kProtocol:
      code = 1002;
      reason = reader_.FaultReason();
      break;
    case websocket::FrameReader::Fault::kTooBig:
      code = 1009;
      break;
    default:
      break;
  }
  if (code != 0) {
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xff);
    reason = reason.substr(0, websocket::kMaxControlPayload - 2);
    std::memcpy(payload + 2, reason.data(), reason.size());
    len = 2 + reason.size();
    std::string_view v(payload, len);
    const uint8_t close = websocket::kOpClose;
    (void)WriteFrames(&v, &close, &kFin, 1, nullptr);
  }
  ended_ = true;
}

template <class Exec>
void Connection<Exec>::HandleMessage(websocket::MessageType type, std::string_view data) {
  if (client_ == nullptr) {
    Register(data);
    return;
  }
  relay::Congested congested;
  if (type == websocket::MessageType::Text) {
    hub_->HandleTextMessage(client_, data, &congested);
  } else {
    hub_->HandleBinaryMessage(client_, data, &congested);
  }
  // Back-pressure: the next message is read once the recipients of this one have room again.
  if (congested.empty()) return;
  std::shared_ptr<Connection> self = this->shared_from_this();
  for (const auto& c : congested.conns()) {
    if (static_cast<Connection&>(*c).AddDrainWaiter(self)) ++drain_waits_;
  }
}

template <class Exec>
void Connection<Exec>::Register(std::string_view data) {
  // The first message, text or binary alike, must be a registration.
  protocol::Register reg;
  if (!protocol::Decode(data, &reg).ok() || reg.Type != protocol::TypeRegister) {
    TOLVANE_LOG("[relay] invalid registration message");
    RefuseRegistration(protocol::ErrInvalidRegistration);
    return;
  }
  if (reg.Hash.empty() || reg.ClientID.empty() || (reg.Mode != "share" && reg.Mode != "use")) {
    RefuseRegistration(protocol::ErrMissingFields);
    return;
  }
  client_ = std::make_shared<relay::Client>(std::move(reg.ClientID), std::move(reg.Hash),
                                            std::move(reg.Mode), std::move(reg.Name),
                                            this->shared_from_this());
  (void)hub_->Register(client_);  // without HubOptions::defer it is done on return
}

template <class Exec>
asio::awaitable<void> Connection<Exec>::WaitForDrain() {
  while (drain_waits_ > 0 && !evicted_) {
    resume_timer_.expires_at(Timer::time_point::max());
    asio::error_code ec;
    co_await resume_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  drain_waits_ = 0;
}

template <class Exec>
asio::awaitable<void> Connection<Exec>::TearDown() {
  if (client_ != nullptr) {
    hub_->Unregister(client_);
    client_.reset();  // the Client holds this connection: the cycle ends here
  }
  // What is queued (a close frame, an error reply) may leave for a while before the socket
  // closes.
  Timer linger(executor_);
  const auto until = std::chrono::steady_clock::now() + kLinger;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!writing_ || std::chrono::steady_clock::now() >= until) break;
    }
    linger.expires_after(std::chrono::milliseconds(5));
    asio::error_code ec;
    co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::vector<std::shared_ptr<Connection>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    pending_.Clear();
    queued_ = 0;
    congested_.store(false, std::memory_order_release);
    waiters.swap(waiters_);
  }
  NotifyDrained(waiters);
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);  // an async_write in flight ends with operation_aborted
}

template <class Exec>
Error Connection<Exec>::WriteBuffered(std::string_view payload, const SharedPayload* shared) {
  // Framed as a 65550-byte send buffer would frame it.
  constexpr size_t kChunk = 65536;
  constexpr size_t kSendBufferSize = kChunk + websocket::kMaxFrameHeadSize;
  if (payload.size() <= kChunk) return WriteFrames(&payload, &kText, &kFin, 1, shared);
  if (payload.size() > 2 * kSendBufferSize) {
    const std::string_view parts[2] = {payload, {}};
    const uint8_t opcodes[2] = {websocket::kOpText, websocket::kOpContinuation};
    const bool fins[2] = {false, true};
    return WriteFrames(parts, opcodes, fins, 2, nullptr);
  }
  std::string_view parts[3];
  uint8_t opcodes[3];
  bool fins[3];
  int count = 0;
  while (!payload.empty()) {
    parts[count] = payload.substr(0, kChunk);
    payload.remove_prefix(parts[count].size());
    opcodes[count] = count == 0 ? websocket::kOpText : websocket::kOpContinuation;
    fins[count] = payload.empty();
    ++count;
  }
  return WriteFrames(parts, opcodes, fins, count, nullptr);
}

template <class Exec>
Error Connection<Exec>::WriteFrames(const std::string_view* parts, const uint8_t* opcodes,
                                    const bool* fins, int count, const SharedPayload* shared) {
  // `shared`, when set, is the payload of the only frame.
  char heads[3][websocket::kMaxFrameHeadSize];
  size_t head_len[3];
  struct iovec iov[6];
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    head_len[i] = websocket::EncodeFrameHead(heads[i], opcodes[i], fins[i], parts[i].size());
    iov[2 * i] = {heads[i], head_len[i]};
    iov[2 * i + 1] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    total += head_len[i] + parts[i].size();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Error::New(ErrorKind::kClosed, std::string(kClosedText));
  size_t sent = 0;
  // A broadcast's copies are sent by each recipient's own context, as in the relay's own loop:
  // one broadcast's writes then run on every core at once.
  const bool direct = g_write_mode == WriteMode::kDirect && shared == nullptr;
  if (direct && !writing_) {
    Cork* cork = Cork::Current();
    if (!corked_ && pending_.empty() && cork != nullptr && cork->Add(this->shared_from_this())) {
      corked_ = true;
    }
  }
  if (direct && !writing_ && !corked_) {
    // Nothing queued or in flight: straight to the socket, from this thread.
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(2 * count);
    for (;;) {
      ssize_t n = ::sendmsg(socket_.native_handle(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      break;  // EAGAIN, or an error that the next async_write reports
    }
    if (sent == total) return Error();
  }
  // The rest of the frames, from `sent` on.
  size_t skip = sent;
  for (int i = 0; i < 2 * count; ++i) {
    const size_t len = iov[i].iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    const char* p = static_cast<const char*>(iov[i].iov_base) + skip;
    if (shared != nullptr && i == 1 && skip == 0) {
      pending_.AppendShared(*shared);
    } else {
      pending_.AppendBytes(std::string_view(p, len - skip));
    }
    skip = 0;
  }
  queued_ += total - sent;
  if (queued_ > kHighWater) congested_.store(true, std::memory_order_release);
  if (!writing_ && !corked_) {
    writing_ = true;
    asio::post(executor_, [self = this->shared_from_this()] { self->Flush(); });
  }
  return Error();
}

Cork::Cork() : active_(current_ == nullptr) {
  if (active_) current_ = this;
}

Cork::~Cork() {
  if (!active_) return;
  current_ = nullptr;
  for (size_t i = 0; i < n_; ++i) {
    conns_[i]->Uncork();
    conns_[i].reset();
  }
}

template <class Exec>
void Connection<Exec>::Uncork() {
  std::vector<std::shared_ptr<Connection>> drained;
  {
    std::lock_guard<std::mutex> lock(mu_);
    corked_ = false;
    if (writing_ || closed_ || pending_.empty()) return;
    BufferView bufs = pending_.Buffers();
    struct iovec iov[64];
    size_t count = 0;
    for (const asio::const_buffer* b = bufs.first; b != bufs.last && count < 64; ++b, ++count) {
      iov[count] = {const_cast<void*>(b->data()), b->size()};
    }
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = count;
    ssize_t n;
    do {
      n = ::sendmsg(socket_.native_handle(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    queued_ -= sent;
    if (sent == pending_.size()) {
      pending_.Clear();
    } else {
      pending_.Consume(sent);
      writing_ = true;
      asio::post(executor_, [self = this->shared_from_this()] { self->Flush(); });
    }
    if (congested_.load(std::memory_order_relaxed) && queued_ < kLowWater) {
      congested_.store(false, std::memory_order_release);
      drained.swap(waiters_);
    }
  }
  NotifyDrained(drained);
}

template <class Exec>
void Connection<Exec>::Flush() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      writing_ = false;
      return;
    }
    pending_.Swap(inflight_);
  }
  StartWrite();
}

template <class Exec>
void Connection<Exec>::StartWrite() {
  asio::async_write(socket_, inflight_.Buffers(),
                    asio::bind_executor(executor_, [self = this->shared_from_this()](
                                                       const asio::error_code& ec, size_t n) {
                      self->OnWritten(ec, n);
                    }));
}

template <class Exec>
void Connection<Exec>::OnWritten(const asio::error_code& ec, size_t n) {
  std::vector<std::shared_ptr<Connection>> drained;
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inflight_.Clear();
    if (ec) {
      closed_ = true;
      pending_.Clear();
      queued_ = 0;
      writing_ = false;
      congested_.store(false, std::memory_order_release);
      drained.swap(waiters_);
    } else {
      queued_ -= n;
      if (congested_.load(std::memory_order_relaxed) && queued_ < kLowWater) {
        congested_.store(false, std::memory_order_release);
        drained.swap(waiters_);
      }
      if (!pending_.empty()) {
        pending_.Swap(inflight_);
        again = true;
      } else {
        writing_ = false;
      }
    }
  }
  NotifyDrained(drained);
  if (ec) {
    // The reading ends too.
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  if (again) StartWrite();
}

template <class Exec>
void Connection<Exec>::NotifyDrained(std::vector<std::shared_ptr<Connection>>& waiters) {
  for (auto& w : waiters) {
    Connection* c = w.get();
    asio::post(c->executor_, [w = std::move(w)] { w->DrainedOne(); });
  }
  waiters.clear();
}

template <class Exec>
void Spawn(Socket socket, Exec executor, relay::Hub* hub) {
  auto conn = std::make_shared<Connection<Exec>>(std::move(socket), executor, hub);
  asio::co_spawn(executor, Connection<Exec>::Run(std::move(conn)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      TOLVANE_LOG("[relay] connection failed: %s", CurrentExceptionText());
    }
  });
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor,
                             std::vector<std::unique_ptr<Context>>& contexts, relay::Hub* hub) {
  size_t next = 0;
  for (;;) {
    Context& ctx = *contexts[next++ % contexts.size()];
    asio::error_code ec;
    Socket socket =
        co_await acceptor.async_accept(ctx, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      TOLVANE_LOG("[relay] accept: %s", ec.message().c_str());
      Timer pause(contexts[0]->get_executor());  // the acceptor's context
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (g_shared_context) {
      Spawn(std::move(socket), asio::make_strand(ctx), hub);
    } else {
      Spawn(std::move(socket), ctx.get_executor(), hub);
    }
  }
}

size_t AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// Runs `ctx` until it is stopped. With a `max_poll` window, as the relay's own loops do: a thread
// that just had work polls for more (poll, which looks at the sockets without waiting) for up to
// its current window before it sleeps in the kernel (run_one); the window grows while work comes
// within the longest window of the wait's start, and shrinks away when it does not.
void Run(Context& ctx, std::chrono::microseconds max_poll) {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::duration kPollGrowStart = std::chrono::microseconds(10);
  if (max_poll.count() == 0) {
    ctx.run();
    return;
  }
  Clock::duration poll{};
  while (!ctx.stopped()) {
    const Clock::time_point start = Clock::now();
    if (poll > Clock::duration::zero()) {
      const Clock::time_point end = start + poll;
      size_t n = 0;
      do {
        n = ctx.poll();
      } while (n == 0 && Clock::now() < end && !ctx.stopped());
      if (n > 0) continue;
    }
    if (ctx.run_one() == 0) return;
    if (Clock::now() - start <= max_poll) {
      poll = std::min<Clock::duration>(std::max(poll * 2, kPollGrowStart), max_poll);
    } else {
      poll /= 2;
      if (poll < kPollGrowStart) poll = Clock::duration::zero();
    }
    ctx.poll();  // what else is ready
  }
}

[[noreturn]] void Usage(int code) {
  std::fputs(
      "usage: tolvane_asio_proto [-addr 127.0.0.1] -port P [-threads N] [-write post|direct]\n"
      "                          [-read buffer|wait] [-shared] [-poll-us N]\n"
      "  -threads N   threads, each with an io_context of its own unless -shared (0: one per\n"
      "               CPU the process may use)\n"
      "  -write MODE  post: every write is posted to the connection's context and gathered\n"
      "               direct: a write to an idle connection goes to the socket at once\n"
      "  -read MODE   buffer: async_read_some into a 64 KiB buffer of each connection's own\n"
      "               wait: async_wait, then read_some into the thread's buffer\n"
      "  -shared      one io_context run by all the threads, a strand per connection\n"
      "  -poll-us N   a thread that just had work polls up to N µs before it sleeps (200;\n"
      "               0: never, as Asio does by itself)\n",
      code == 0 ? stdout : stderr);
  std::exit(code);
}

int Main(int argc, char** argv) {
  std::string addr = "127.0.0.1";
  int port = -1;
  size_t threads = 0;
  std::chrono::microseconds max_poll(200);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") Usage(0);
    if (a == "-shared") {
      g_shared_context = true;
      continue;
    }
    if (i + 1 >= argc) Usage(2);
    std::string_view v = argv[++i];
    if (a == "-addr") {
      addr = std::string(v);
    } else if (a == "-port") {
      port = std::atoi(std::string(v).c_str());
    } else if (a == "-poll-us") {
      max_poll = std::chrono::microseconds(std::atoi(std::string(v).c_str()));
    } else if (a == "-threads") {
      threads = static_cast<size_t>(std::atoi(std::string(v).c_str()));
    } else if (a == "-write" && (v == "post" || v == "direct")) {
      g_write_mode = v == "post" ? WriteMode::kPost : WriteMode::kDirect;
    } else if (a == "-read" && (v == "buffer" || v == "wait")) {
      g_read_mode = v == "buffer" ? ReadMode::kBuffer : ReadMode::kWait;
    } else {
      Usage(2);
    }
  }
  if (port < 0 || port > 65535) Usage(2);
  if (threads == 0) threads = AllowedCpus();
  // A thread that polls keeps its CPU: with more threads than CPUs it would take one from another.
  if (threads > AllowedCpus() || max_poll.count() < 0) max_poll = std::chrono::microseconds(0);
  ::signal(SIGPIPE, SIG_IGN);

  log::Logger logger;
  log::Install(&logger);
  std::unique_ptr<relay::Hub> hub = relay::NewHub();

  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<asio::executor_work_guard<Executor>> guards;
  for (size_t i = 0; i < (g_shared_context ? 1 : threads); ++i) {
    contexts.push_back(std::make_unique<Context>(g_shared_context ? static_cast<int>(threads) : 1));
    guards.push_back(asio::make_work_guard(*contexts.back()));
  }
  asio::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(addr, ec), static_cast<uint16_t>(port));
  if (ec) {
    std::fprintf(stderr, "tolvane_asio_proto: bad address %s: %s\n", addr.c_str(),
                 ec.message().c_str());
    return 2;
  }
  tcp::acceptor acceptor(*contexts[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "tolvane_asio_proto: listen on %s:%d: %s\n", addr.c_str(), port,
                 ec.message().c_str());
    return 1;
  }
  TOLVANE_LOG(
      "[relay] asio prototype listening on %s:%d, %zu threads on %zu io_contexts, %s "
      "writes, %s reads, polling up to %lld us",
      addr.c_str(), static_cast<int>(acceptor.local_endpoint().port()), threads, contexts.size(),
      g_write_mode == WriteMode::kPost ? "posted" : "direct",
      g_read_mode == ReadMode::kBuffer ? "buffered" : "waited",
      static_cast<long long>(max_poll.count()));

  asio::signal_set signals(*contexts[0], SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    for (auto& c : contexts) c->stop();
  });
  asio::co_spawn(*contexts[0], Accept(acceptor, contexts, hub.get()), asio::detached);

  std::vector<std::thread> runners;
  for (size_t i = 1; i < threads; ++i) {
    runners.emplace_back(
        [c = contexts[i % contexts.size()].get(), max_poll] { Run(*c, max_poll); });
  }
  Run(*contexts[0], max_poll);
  for (auto& t : runners) t.join();
  logger.Flush();
  // Connections still hold one another (clients and their connections): leave without
  // running their destructors.
  std::_Exit(0);
}

}  // namespace
}  // namespace tolvane::asioproto

int main(int argc, char** argv) { return tolvane::asioproto::Main(argc, argv); }
