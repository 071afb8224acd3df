// Fuzz target: the WebSocket frame reader, through Conn's public interface, on an event loop
// run by the fuzzing thread.
//
// Each input becomes a byte stream that the peer end of a socket pair sends to a Conn before
// shutting its side down; the Conn is read until a read fails. The first input byte chooses:
//   bit 0     the stream: 0 = the rest of the input as it is; 1 = frames built from records
//             of the rest (below), so that small inputs reach frames larger than the 64 KiB
//             read buffer, which take a separate path (at most 320 KiB in all);
//   bits 1-2  the read limit: none, 1 MiB (the relay's), 100 bytes or 70000 bytes;
//   bit 3     (built streams) cut the stream short by 1 + (bits 4-7) bytes.
// A record is: the first head byte (FIN, RSV, opcode, as is); the second (MASK and the 7-bit
// length); for a length of 126 two bytes of 16-bit length, for 127 three bytes of which the
// low 18 bits are the length, written in the 64-bit form; with MASK one byte from which the key is
// made; for a payload of up to 125 bytes its bytes, else a generated pattern.
//
// A plain model of the framing rules reads the same stream and predicts the messages, the pong
// payloads handed to the pong handler, the final error (text, close code and reason) and the
// bytes the Conn writes back (pongs, close replies); the Conn must match it exactly, and must
// report its failure once. Of pings read at once the Conn answers only the last, so the pongs
// written back may leave out any but the last one before each close reply or the end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/reference_utf8.h"
#include "internal/websocket/websocket.h"

namespace {

using namespace tolvane;
using websocket::Conn;
using websocket::MessageType;
using websocket::ReadResult;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "websocket_fuzz: oracle failed: %s\n", what);
    std::abort();
  }
}

// The byte loops over payloads of the model and the frame builder, kept out of the coverage
// feedback and the address checks (their cost): they say nothing about the code under test.
#define TOLVANE_NO_COVERAGE __attribute__((no_sanitize("coverage", "address"), noinline))

TOLVANE_NO_COVERAGE void Mask(char* p, size_t n, const char key[4]) {
  uint64_t k;
  for (size_t j = 0; j < 8; ++j) reinterpret_cast<char*>(&k)[j] = key[j & 3];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
}

constexpr size_t kMaxBuilt = 320 << 10;

// Payload bytes for the large frames of built streams, made once: bytes that differ from their
// neighbours, so that a payload put together wrongly shows.
const std::string& Pattern() {
  static const std::string* pattern = [] {
    auto* p = new std::string(kMaxBuilt, '\0');
    for (size_t i = 0; i < p->size(); ++i) (*p)[i] = static_cast<char>((i * 2654435761u) >> 13);
    return p;
  }();
  return *pattern;
}

constexpr int64_t kLimits[] = {0, 1 << 20, 100, 70000};

// What reading a stream must give.
struct Outcome {
  std::vector<std::pair<MessageType, std::string>> messages;
  std::vector<std::string> pongs;
  std::string err;
  bool is_close_error = false;
  int close_code = 0;
  std::string close_reason;
  std::vector<std::string> replies;  // the frames written back to the peer, in order
  int control_writes = 0;
};

std::string ServerFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(payload.size());
  f += payload;
  return f;
}

std::string CloseReply(int code, std::string_view reason = {}) {
  std::string p;
  if (code != 1005) {
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xFF);
    p += reason.substr(0, 123);
  }
  return ServerFrame(8, p);
}

// Whether `got` (the bytes written back) is `want` less some pongs, none of them the last one
// before a close reply or the end: pings read together are answered once.
bool RepliesMatch(std::string_view got, const std::vector<std::string>& want) {
  std::vector<std::string_view> frames;
  while (got.size() >= 2) {
    const size_t len = 2 + (static_cast<uint8_t>(got[1]) & 0x7F);
    if (len > got.size()) return false;
    frames.push_back(got.substr(0, len));
    got.remove_prefix(len);
  }
  if (!got.empty()) return false;
  // Matched from the end, where the frames that must be there are.
  size_t g = frames.size();
  bool last_pong = true;  // the next pong seen (going back) is the last of its run
  for (size_t w = want.size(); w-- > 0;) {
    const bool pong = (static_cast<uint8_t>(want[w][0]) & 0x0F) == 10;
    if (g > 0 && frames[g - 1] == want[w]) {
      --g;
    } else if (!pong || last_pong) {
      return false;
    }
    last_pong = !pong;
  }
  return g == 0;
}

bool ValidUtf8(std::string_view s) { return tolvane::fuzz::ReferenceValidUtf8(s); }

// The faults of a frame head, in the order of the protocol-fault table.
std::string Faults(uint8_t b0, uint8_t b1, bool open) {
  std::vector<std::string> f;
  if (b0 & 0x40) f.push_back("RSV1 set");
  if (b0 & 0x20) f.push_back("RSV2 set");
  if (b0 & 0x10) f.push_back("RSV3 set");
  const int op = b0 & 0x0F;
  if (op == 0 && !open) f.push_back("continuation after FIN");
  if ((op == 1 || op == 2) && open) f.push_back("data before FIN");
  if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) {
    f.push_back("bad opcode " + std::to_string(op));
  }
  if (op >= 8 && op <= 10) {
    if ((b1 & 0x7F) > 125) f.push_back("len > 125 for control");
    if (!(b0 & 0x80)) f.push_back("FIN not set on control");
  }
  if (!(b1 & 0x80)) f.push_back("bad MASK");
  std::string joined;
  for (const std::string& s : f) joined += (joined.empty() ? "" : ", ") + s;
  return joined;
}

Outcome Model(std::string_view s, int64_t limit) {
  Outcome o;
  size_t pos = 0;
  bool open = false;
  MessageType type = MessageType::Text;
  std::string msg;
  uint64_t total = 0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  auto eof = [&o] {
    o.is_close_error = true;
    o.close_code = 1006;
    o.close_reason = "unexpected EOF";
    o.err = websocket::CloseErrorText(1006, "unexpected EOF");
    return o;
  };
  auto protocol = [&o](const std::string& reason) {
    ++o.control_writes;
    o.replies.push_back(CloseReply(1002, reason));
    o.err = "websocket: " + reason;
    return o;
  };
  for (;;) {
    if (s.size() - pos < 2) return eof();
    const uint8_t b0 = byte(0), b1 = byte(1);
    const std::string faults = Faults(b0, b1, open);
    if (!faults.empty()) return protocol(faults);
    const size_t len7 = b1 & 0x7F;
    const size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
    if (s.size() - pos < head) return eof();
    uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      for (size_t i = 0; i < (len7 == 126 ? 2u : 8u); ++i) len = len << 8 | byte(2 + i);
      if (len >> 63) {
        o.err = std::string(websocket::kReadLimitText);
        return o;
      }
    }
    const int op = b0 & 0x0F;
    const bool fin = b0 & 0x80;
    if (op <= 2) {
      total += len;
      if (limit > 0 && total > static_cast<uint64_t>(limit)) {
        ++o.control_writes;
        o.replies.push_back(CloseReply(1009));
        o.err = std::string(websocket::kReadLimitText);
        return o;
      }
    }
    if (s.size() - pos - head < len) return eof();
    std::string payload(s.substr(pos + head, len));
    Mask(payload.data(), payload.size(), s.data() + pos + head - 4);
    pos += head + len;
    if (op <= 2) {
      if (op != 0) type = static_cast<MessageType>(op);
      msg += payload;
      open = !fin;
      if (fin) {
        o.messages.emplace_back(type, std::move(msg));
        msg.clear();
        total = 0;
      }
      continue;
    }
    if (op == 10) {
      o.pongs.push_back(payload);
      continue;
    }
    if (op == 9) {
      ++o.control_writes;
      o.replies.push_back(ServerFrame(10, payload));
      continue;
    }
    int code = 1005;
    std::string reason;
    if (payload.size() >= 2) {
      code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
      const bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
                         (code >= 3000 && code <= 4999);
      if (!valid) return protocol("bad close code " + std::to_string(code));
      reason = payload.substr(2);
      if (!ValidUtf8(reason)) return protocol("invalid utf8 payload in close frame");
    }
    ++o.control_writes;
    o.replies.push_back(CloseReply(code));
    o.is_close_error = true;
    o.close_code = code;
    o.close_reason = reason;
    o.err = websocket::CloseErrorText(code, reason);
    return o;
  }
}

// Frames built from the records of `in` (see the top of the file).
std::string Build(std::string_view in) {
  std::string out;
  size_t i = 0;
  auto next = [&]() -> int { return i < in.size() ? static_cast<uint8_t>(in[i++]) : -1; };
  for (;;) {
    const int b0 = next(), b1 = next();
    if (b0 < 0 || b1 < 0) break;
    const size_t len7 = b1 & 0x7F;
    uint64_t len = len7;
    if (len7 == 126) {
      const int hi = next(), lo = next();
      if (lo < 0) break;
      len = static_cast<uint64_t>(hi << 8 | lo);
    } else if (len7 == 127) {
      const int a = next(), b = next(), c = next();
      if (c < 0) break;
      len = static_cast<uint64_t>((a << 16 | b << 8 | c) & 0x3FFFF);
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (b1 & 0x80) {
      const int k = next();
      if (k < 0) break;
      key[0] = static_cast<uint8_t>(k);
      key[1] = static_cast<uint8_t>(k ^ 0x5A);
      key[2] = static_cast<uint8_t>(k + 1);
      key[3] = static_cast<uint8_t>(~k);
    }
    if (out.size() + 14 + len > kMaxBuilt) break;
    out += static_cast<char>(b0);
    out += static_cast<char>(b1);
    if (len7 == 126) {
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len);
    } else if (len7 == 127) {
      for (int k = 7; k >= 0; --k) out += static_cast<char>(len >> (8 * k));
    }
    if (b1 & 0x80) out.append(reinterpret_cast<const char*>(key), 4);
    const size_t start = out.size();
    if (len <= 125) {
      for (uint64_t k = 0; k < len; ++k) {
        const int c = next();
        out += static_cast<char>(c < 0 ? 'x' : c);
      }
    } else {
      out.append(Pattern(), 0, len);
    }
    Mask(out.data() + start, out.size() - start, reinterpret_cast<const char*>(key));
  }
  return out;
}

// Sends `stream` from `fd` and then shuts the sending side down, while collecting what comes
// back until the other end is closed. `fd` is non-blocking.
std::string Pump(int fd, std::string_view stream) {
  std::string got;
  size_t sent = 0;
  bool shut = false;
  char buf[65536];
  for (;;) {
    if (!shut && sent == stream.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    struct pollfd pfd = {fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&pfd, 1, -1) < 0) continue;
    if (!shut && (pfd.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return got;
      }
    }
  }
}

// What the connection told its handler.
struct Seen {
  std::vector<std::pair<MessageType, std::string>> messages;
  std::vector<std::string> pongs;
  ReadResult failure;
  int failures = 0;
};

// Records every event; closes the connection when reading fails, and stops the loop once the
// connection lets it go (after its close).
class Recorder final : public tolvane::websocket::ConnHandler {
 public:
  Recorder(std::shared_ptr<Seen> seen, tolvane::loop::Loop* loop)
      : seen_(std::move(seen)), loop_(loop) {}
  ~Recorder() override { loop_->Stop(); }
  void OnMessage(Conn&, MessageType type, std::string_view data,
                 tolvane::websocket::Handover*) override {
    seen_->messages.emplace_back(type, std::string(data));
  }
  void OnPong(Conn&, std::string_view payload) override { seen_->pongs.emplace_back(payload); }
  void OnReadError(Conn& c, const ReadResult& r) override {
    seen_->failure = r;
    seen_->failures++;
    c.Close();
  }

 private:
  std::shared_ptr<Seen> seen_;
  tolvane::loop::Loop* loop_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string stream = (mode & 1) ? Build(rest) : std::string(rest);
  if ((mode & 9) == 9)
    stream.resize(stream.size() - std::min<size_t>(stream.size(), 1 + (mode >> 4)));
  const int64_t limit = kLimits[(mode >> 1) & 3];
  const Outcome want = Model(stream, limit);

  int sv[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  UniqueFd peer(sv[1]);
  Error err;
  std::shared_ptr<Conn> conn = Conn::New(&err);
  Check(conn != nullptr && conn->Attach(UniqueFd(sv[0])).ok(), "Conn::New and Attach");
  conn->SetReadLimit(limit);
  std::unique_ptr<tolvane::loop::Loop> loop;
  Check(tolvane::loop::Loop::New(&loop).ok(), "Loop::New");
  auto seen = std::make_shared<Seen>();
  Check(conn->Start(loop.get(), std::make_shared<Recorder>(seen, loop.get())).ok(), "Start");
  // A short stream with few replies fits in the socket buffers both ways and needs no second
  // thread; anything else is pumped by one.
  const bool direct = stream.size() <= 32768 && want.control_writes <= 32;
  std::string replies;
  std::thread pump;
  if (direct) {
    Check(::send(peer.get(), stream.data(), stream.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(stream.size()),
          "send");
    ::shutdown(peer.get(), SHUT_WR);
  } else {
    ::fcntl(peer.get(), F_SETFL, ::fcntl(peer.get(), F_GETFL) | O_NONBLOCK);
    pump = std::thread([&] { replies = Pump(peer.get(), stream); });
  }

  // The loop runs until the connection has failed and its close is over.
  loop->Run();
  Check(seen->failures == 1, "the failure reported once");
  Check(seen->messages.size() == want.messages.size(), "every message before the failure");
  for (size_t n = 0; n < want.messages.size(); ++n) {
    Check(seen->messages[n] == want.messages[n], "each message as framed");
  }
  const ReadResult& r = seen->failure;
  Check(r.err.text() == want.err, "the failure's text");
  Check(r.is_close_error == want.is_close_error && r.close_code == want.close_code &&
            r.close_reason == want.close_reason,
        "the failure's close code and reason");
  Check(seen->pongs == want.pongs, "every pong handed to the handler");
  if (direct) {
    char buf[4096];
    ssize_t got;
    while ((got = ::read(peer.get(), buf, sizeof buf)) > 0) replies.append(buf, got);
  } else {
    pump.join();
  }
  Check(RepliesMatch(replies, want.replies), "the pongs and close frames written back");
  return 0;
}
