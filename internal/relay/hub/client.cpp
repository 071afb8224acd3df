#include "internal/relay/hub/client.h"

#include "internal/log/limit.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tolvane::relay {
namespace {

// The recipients that forwards made by this thread left congested, until TakeCongested.
thread_local std::vector<std::shared_ptr<ClientConn>> t_congested;

// A field kept for the client's whole life holds no more than its bytes: a decoded string's
// capacity can be several times its size (escapes shrink it, invalid bytes grow it).
std::string Fit(std::string s) {
  s.shrink_to_fit();
  return s;
}

}  // namespace

Client::Client(std::string id, std::string hash, std::string mode, std::string name,
               std::shared_ptr<ClientConn> conn)
    : ID(Fit(std::move(id))),
      Hash(Fit(std::move(hash))),
      Mode(Fit(std::move(mode))),
      Name(Fit(std::move(name))),
      Conn(std::move(conn)),
      logKey(log::LineLimiter::KeyOf(Hash, ID)) {}

void Client::NoteIfCongested() const {
  if (!Conn->Congested()) return;
  if (std::find(t_congested.begin(), t_congested.end(), Conn) != t_congested.end()) return;
  try {
    t_congested.push_back(Conn);
  } catch (const std::bad_alloc&) {
    // Without room to note it, this sender simply does not wait for that recipient.
  }
}

Error Client::WriteEncodedJSON(std::string_view payload) {
  Error err = Conn->WriteBufferedText(payload);
  NoteIfCongested();
  return err;
}

Error Client::WriteBinary(std::string_view data) {
  Error err = Conn->WriteBinary(data);
  NoteIfCongested();
  return err;
}

Error Client::WriteText(std::string_view data) {
  Error err = Conn->WriteText(data);
  NoteIfCongested();
  return err;
}

Error Client::WriteText(const SharedPayload& data) {
  Error err = Conn->WriteText(data);
  NoteIfCongested();
  return err;
}

Error Client::WriteNotice(const SharedPayload& payload) { return Conn->WriteBufferedText(payload); }

Error Client::WritePing() { return Conn->WritePing(); }

void Client::TakeCongested(std::vector<std::shared_ptr<ClientConn>>* out) {
  if (t_congested.empty()) return;
  if (out->empty()) {
    out->swap(t_congested);
  } else {
    try {
      out->insert(out->end(), t_congested.begin(), t_congested.end());
    } catch (const std::bad_alloc&) {
      // As above: the sender does not wait for the ones that found no room.
    }
  }
  t_congested.clear();
}

}  // namespace tolvane::relay
