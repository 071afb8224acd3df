// FakeConn: a recording ClientConn for the hub's tests.
//
// Records every write with its kind and bytes, keeps the shared buffers it is given, and counts
// evictions (with the close frame of the latest). It can be made to fail every write, to
// report congestion, or to park the next write until the test lets it go, so a test can hold a
// hub operation inside a write at a known point. Thread-safe: the hub writes from any thread
// while the test reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/relay/hub/client.h"

namespace tolvane::relay {

enum class WriteKind { kText, kBinary, kJSON, kPing };

struct Write {
  WriteKind kind;
  std::string bytes;
  friend bool operator==(const Write&, const Write&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Write& w) {
  const char* kind = w.kind == WriteKind::kText     ? "text"
                     : w.kind == WriteKind::kBinary ? "binary"
                     : w.kind == WriteKind::kJSON   ? "json"
                                                    : "ping";
  os << kind << "(\"";
  for (unsigned char c : w.bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      os << c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      os << "\\x" << kHex[c >> 4] << kHex[c & 15];
    }
  }
  return os << "\")";
}

inline Write Text(std::string_view s) { return {WriteKind::kText, std::string(s)}; }
inline Write Binary(std::string_view s) { return {WriteKind::kBinary, std::string(s)}; }
inline Write JSON(std::string_view s) { return {WriteKind::kJSON, std::string(s)}; }

class FakeConn : public ClientConn {
 public:
  Error WriteText(std::string_view p) override { return Record(WriteKind::kText, p); }
  Error WriteBinary(std::string_view p, websocket::Handover*) override {
    return Record(WriteKind::kBinary, p);
  }
  Error WriteBufferedText(std::string_view p) override { return Record(WriteKind::kJSON, p); }
  Error WriteText(const SharedPayload& p) override { return Record(WriteKind::kText, *p, p); }
  Error WriteBufferedText(const SharedPayload& p) override {
    return Record(WriteKind::kJSON, *p, p);
  }
  Error WritePing() override { return Record(WriteKind::kPing, ""); }
  bool Congested() const override {
    std::lock_guard<std::mutex> l(m_);
    return congested_;
  }
  bool AddDrainWaiter(const std::shared_ptr<DrainWaiter>&) override { return false; }
  void Evict(uint16_t code, std::string_view reason) override {
    std::lock_guard<std::mutex> l(m_);
    evictions_++;
    close_code_ = code;
    close_reason_ = std::string(reason);
  }

  // Makes the connection report congestion (as a full send queue would) until cleared.
  void SetCongested(bool congested) {
    std::lock_guard<std::mutex> l(m_);
    congested_ = congested;
  }
  int evictions() const {
    std::lock_guard<std::mutex> l(m_);
    return evictions_;
  }
  // The close frame of the latest eviction.
  uint16_t close_code() const {
    std::lock_guard<std::mutex> l(m_);
    return close_code_;
  }
  std::string close_reason() const {
    std::lock_guard<std::mutex> l(m_);
    return close_reason_;
  }
  // The shared buffers written so far, one per shared write.
  std::vector<SharedPayload> shared() const {
    std::lock_guard<std::mutex> l(m_);
    return shared_;
  }

  // Every later write fails (and is counted in attempts, not recorded).
  void SetFail(bool fail) {
    std::lock_guard<std::mutex> l(m_);
    fail_ = fail;
  }
  // The next write parks inside the call until Release().
  void BlockNext() {
    std::lock_guard<std::mutex> l(m_);
    block_next_ = true;
    released_ = false;
  }
  // Waits until a write is parked; false on time-out.
  bool WaitParked(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return parked_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until at least `n` writes are recorded; false on time-out.
  bool WaitWrites(size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return writes_.size() >= n; });
  }
  // The writes recorded so far, which are forgotten.
  std::vector<Write> Take() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<Write> out;
    out.swap(writes_);
    return out;
  }
  int attempts() const {
    std::lock_guard<std::mutex> l(m_);
    return attempts_;
  }

 private:
  Error Record(WriteKind kind, std::string_view p, const SharedPayload& shared = nullptr) {
    std::unique_lock<std::mutex> l(m_);
    attempts_++;
    if (shared != nullptr) shared_.push_back(shared);
    if (block_next_) {
      block_next_ = false;
      parked_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
      parked_ = false;
    }
    if (fail_) return Error::New("write failed");
    writes_.push_back({kind, std::string(p)});
    cv_.notify_all();
    return Error();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Write> writes_;
  int attempts_ = 0;
  bool fail_ = false;
  bool block_next_ = false;
  bool parked_ = false;
  bool released_ = false;
  bool congested_ = false;
  int evictions_ = 0;
  uint16_t close_code_ = 0;
  std::string close_reason_;
  std::vector<SharedPayload> shared_;
};

}  // namespace tolvane::relay
