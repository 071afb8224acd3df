#include "internal/relay/hub/client.h"

#include "internal/log/limit.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tolvane::relay {
namespace {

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
      Connection(std::move(conn)),
      log_key_(log::LineLimiter::KeyOf(Hash, ID)) {}

void Congested::NoteIf(const std::shared_ptr<ClientConn>& c) {
  if (!c->Congested()) return;
  if (std::find(conns_.begin(), conns_.end(), c) != conns_.end()) return;
  try {
    conns_.push_back(c);
  } catch (const std::bad_alloc&) {
    // Without room to note it, this sender simply does not wait for that recipient.
  }
}

Error Client::WriteEncodedJSON(std::string_view payload, Congested* noted) {
  Error err = Connection->WriteBufferedText(payload);
  if (noted != nullptr) noted->NoteIf(Connection);
  return err;
}

Error Client::WriteBinary(std::string_view data, Congested* noted, websocket::Handover* handover) {
  Error err = Connection->WriteBinary(data, handover);
  if (noted != nullptr) noted->NoteIf(Connection);
  return err;
}

Error Client::WriteText(std::string_view data, Congested* noted) {
  Error err = Connection->WriteText(data);
  if (noted != nullptr) noted->NoteIf(Connection);
  return err;
}

Error Client::WriteText(const SharedPayload& data, Congested* noted) {
  Error err = Connection->WriteText(data);
  if (noted != nullptr) noted->NoteIf(Connection);
  return err;
}

Error Client::WriteNotice(const SharedPayload& payload) { return Connection->WriteBufferedText(payload); }

Error Client::WritePing() { return Connection->WritePing(); }

}  // namespace tolvane::relay
