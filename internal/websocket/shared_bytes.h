// SharedBytes: bytes that send queues hold by reference instead of copying, with what keeps
// them alive; SharedPayload, the common kind (an encoded message that a broadcast shares).
//
// A SharedBytes is a value: copying it shares the owner. Any thread may hold one; the bytes
// never change while an owner lives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tolvane::websocket {

// A buffer that several send queues share.
using SharedPayload = std::shared_ptr<const std::string>;

// Bytes that a queue may hold a reference to instead of a copy: [data, data + size), kept alive
// by `owner`. The memory budget counts them once, as `size` bytes, however many queues refer
// to them. A SharedPayload is one; a frame reader's message buffer handed over is another.
struct SharedBytes {
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> o, const char* d, size_t n)
      : owner(std::move(o)), data(d), size(n) {}
  explicit SharedBytes(const SharedPayload& p)
      : owner(p), data(p ? p->data() : nullptr), size(p ? p->size() : 0) {}

  std::shared_ptr<const void> owner;
  const char* data = nullptr;
  size_t size = 0;
};

}  // namespace tolvane::websocket
