// The raw HTTP/WebSocket client of the tests and the load program, in two forms over the same
// wire pieces (ws_wire.h: frame heads, masking, the handshake, message assembly):
//
// RawClient, for tests, speaks the client side of RFC 6455 at the frame level, with none of the
// checks a real client makes, so that tests can send anything (unmasked frames, reserved bits,
// bad opcodes, fragments, oversized or truncated frames, plain HTTP requests) and read back
// exactly what the server sent (FIN, RSV, opcode, mask bit, the length encoding form, payload).
// Every wait is bounded by a time-out; a call that runs out of time returns failure
// (nullopt/false). A RawClient is used by one thread at a time. The masking keys and handshake
// keys it sends are random but repeatable: they are drawn from one seed per process (see
// KeySeed), so that a failure that depends on them can be run again.
//
// StreamClient, for the load program, is a blocking connection that streams: whole messages in
// with pings answered, frames out masked with the fixed key, failures as texts for a report. Its
// reading belongs to one thread; its writes may come from that thread and one other, serialised
// by write_mu().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "tests/support/ws_wire.h"

namespace tolvane::testing {

// The seed of every masking and handshake key this process's clients send, each client and
// thread drawing from it in the order it was created. TOLVANE_TEST_SEED=N in the environment
// chooses it; otherwise it is random and printed to standard error on first use, with how to
// repeat it. Callable from any thread.
uint64_t KeySeed();
// Chooses the seed instead (a program with a seed of its own); effective only before the first
// client is created.
void SetKeySeed(uint64_t seed);
// A seed drawn from KeySeed for one client or thread.
uint64_t NextKeySeed();

// One frame as it appeared on the wire.
struct Frame {
  bool fin = false;
  uint8_t rsv = 0;  // the three RSV bits, RSV1 = 4, RSV2 = 2, RSV3 = 1
  uint8_t opcode = 0;
  bool masked = false;
  int len_form = 7;     // 7, 16 or 64: how the payload length was encoded
  std::string payload;  // unmasked

  // For close frames: the code (1005 when the payload is shorter than 2 bytes) and reason.
  int CloseCode() const;
  std::string CloseReason() const;
};

// One whole message: opcode of its first frame (text, binary) and the joined payloads; or a
// close frame (opcode 8, payload as sent).
struct Message {
  uint8_t opcode = 0;
  std::string data;
};

struct HttpResponse {
  std::string head;  // the status line and header lines as they came, without the blank line
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the header `name` (ASCII case ignored), "" if none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class RawClient {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kDefaultTimeout{10000};

  // Connects over TCP (TCP_NODELAY on); nullptr on failure. A `receive_buffer` above 0 is set
  // as SO_RCVBUF before connecting, so that the window the peer sees stays that small (the
  // kernel doubles the value for its own bookkeeping).
  static std::unique_ptr<RawClient> Connect(const std::string& host, int port,
                                            Ms timeout = kDefaultTimeout, int receive_buffer = 0);

  // ---- HTTP

  // Sends bytes as they are; false if they could not all be sent within the time-out.
  bool SendRaw(std::string_view bytes, Ms timeout = kDefaultTimeout);
  // Reads one response: status line, headers, and a body delimited by Content-Length, chunked
  // coding or the end of the stream (none for 1xx, 204, 304, nor with `no_body`, the answer to a
  // HEAD request). Bytes after it stay buffered for the next read.
  std::optional<HttpResponse> ReadHttpResponse(Ms timeout = kDefaultTimeout, bool no_body = false);
  // Reads until `text` arrives; returns the bytes before it and consumes both.
  std::optional<std::string> ReadUntil(std::string_view text, Ms timeout = kDefaultTimeout);
  // Reads until the peer ends the stream (EOF or reset); returns every byte not consumed yet.
  std::optional<std::string> ReadToEof(Ms timeout = kDefaultTimeout);

  // The handshake request with the default headers (Host, Upgrade, Connection,
  // Sec-WebSocket-Key, Sec-WebSocket-Version 13). Each `extra` header replaces the default of
  // the same name, or is added.
  std::string HandshakeRequest(const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& extra,
                               const std::string& key) const;
  // Sends the handshake request and reads the reply; true on 101 with the right
  // Sec-WebSocket-Accept. The reply is stored in *resp when given.
  bool Handshake(const std::string& path = "/ws",
                 const std::vector<std::pair<std::string, std::string>>& extra = {},
                 HttpResponse* resp = nullptr);

  // ---- WebSocket

  // A random 16-byte key in Base64, and the accept value the server must answer it with.
  static std::string NewKey();
  static std::string AcceptFor(std::string_view key) { return testing::AcceptFor(key); }

  // One client frame: masked with a random key unless `masked` is false; `rsv` is the three
  // RSV bits (RSV1 = 4). `len_form` 0 picks the shortest length encoding; 16 or 64 force one.
  std::string EncodeFrame(uint8_t opcode, std::string_view payload, bool fin = true,
                          bool masked = true, uint8_t rsv = 0, int len_form = 0);
  bool SendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                 uint8_t rsv = 0);
  bool SendText(std::string_view s) { return SendFrame(kOpText, s); }
  bool SendBinary(std::string_view s) { return SendFrame(kOpBinary, s); }
  bool SendPing(std::string_view p) { return SendFrame(kOpPing, p); }
  bool SendPong(std::string_view p) { return SendFrame(kOpPong, p); }
  // A close frame with the code in network order and the reason.
  bool SendClose(int code, std::string_view reason = {});

  // The next frame of any kind.
  std::optional<Frame> ReadFrame(Ms timeout = kDefaultTimeout);
  // The next whole text or binary message (fragments joined) or close frame. Pings and pongs
  // are skipped and counted; nothing is answered.
  std::optional<Message> ReadMessage(Ms timeout = kDefaultTimeout);
  int pings_seen() const { return pings_seen_; }
  int pongs_seen() const { return pongs_seen_; }

  // Paces every later read: at most `chunk` bytes per recv, and no more than `bytes_per_second`
  // on average from this call on (a reader on a slow link). 0 turns pacing off.
  void SetReadPace(double bytes_per_second, size_t chunk = 4096);
  // Bytes taken from the socket so far.
  uint64_t bytes_read() const { return bytes_read_; }
  // True once a read has met the end of the stream (EOF or reset): whatever is still buffered
  // is all that will come.
  bool peer_closed() const { return peer_closed_; }

  // ---- TCP

  // True once the peer has ended the stream (EOF or reset), after discarding what came before.
  bool WaitForEof(Ms timeout = kDefaultTimeout);
  // True when no byte arrives for `quiet` (and none is buffered).
  bool NothingArrives(Ms quiet);
  // Half-closes (no more sending) / closes the socket.
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_.get(); }
  // Bytes received but not consumed yet.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  RawClient() = default;
  using Deadline = std::chrono::steady_clock::time_point;
  // Reads more bytes into buf_; 1 on data, 0 on EOF, -1 on time-out or error.
  int ReadSome(Deadline deadline);
  bool Need(size_t n, Deadline deadline);  // at least n unconsumed bytes buffered
  void Consume(size_t n);

  UniqueFd fd_;
  std::string host_header_;
  std::string buf_;
  size_t pos_ = 0;
  std::mt19937_64 rng_{NextKeySeed()};
  int pings_seen_ = 0;
  int pongs_seen_ = 0;
  uint64_t bytes_read_ = 0;
  bool peer_closed_ = false;
  double pace_rate_ = 0;  // bytes per second; 0: not paced
  size_t pace_chunk_ = 65536;
  uint64_t pace_base_ = 0;  // bytes_read_ when pacing started
  std::chrono::steady_clock::time_point pace_start_{};
};

class StreamClient {
 public:
  using Clock = std::chrono::steady_clock;

  // `mask` is true for a client of a relay, false for a peer of a direct TCP connection.
  explicit StreamClient(bool mask) : mask_(mask) {}

  // TCP connect (numeric IPv4) and handshake on "/ws"; `receive_buffer` as for DialTcp; fails
  // when the handshake's answer takes longer than `limit`.
  bool Dial(const std::string& host, int port, std::string* err, int receive_buffer = 0,
            Clock::duration limit = std::chrono::seconds(10));
  // Takes an already connected socket (a direct connection): no handshake.
  void Adopt(UniqueFd fd);

  int fd() const { return fd_.get(); }
  bool masking() const { return mask_; }
  std::mutex& write_mu() { return write_mu_; }
  // Unread bytes that arrived with earlier reads (a streaming reader takes them first).
  ReadBuffer& buffer() { return buf_; }

  // Sends one FIN frame under the write lock.
  bool Send(uint8_t opcode, const void* data, size_t n, std::string* err);
  bool SendText(std::string_view s, std::string* err) {
    return Send(kOpText, s.data(), s.size(), err);
  }

  // Reads the next text, binary or close message, answering pings on the way; fails when
  // nothing arrives before `deadline` (and timed_out() then says so).
  bool Read(WireMessage* m, Clock::time_point deadline, std::string* err);
  bool timed_out() const { return timed_out_; }
  // Reads until a text message containing `needle` arrives (others are skipped).
  bool WaitText(std::string_view needle, WireMessage* m, Clock::time_point deadline,
                std::string* err);

 private:
  bool mask_;
  bool timed_out_ = false;
  UniqueFd fd_;
  std::mutex write_mu_;
  ReadBuffer buf_;
  MessageAssembler assembler_;
  std::vector<uint8_t> scratch_;  // frame being written, under write_mu_
};

}  // namespace tolvane::testing
