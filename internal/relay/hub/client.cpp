#include "internal/relay/hub/client.h"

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
      Conn(std::move(conn)) {}

Error Client::WriteEncodedJSON(std::string_view payload) {
  std::lock_guard<std::mutex> lock(mu);
  return Conn->WriteBufferedText(payload);
}

Error Client::WriteBinary(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu);
  return Conn->WriteBinary(data);
}

Error Client::WriteText(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu);
  return Conn->WriteText(data);
}

}  // namespace tolvane::relay
