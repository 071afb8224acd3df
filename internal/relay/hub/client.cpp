#include "internal/relay/hub/client.h"

#include <utility>

namespace tolvane::relay {

Client::Client(std::string id, std::string hash, std::string mode, std::string name,
               std::shared_ptr<ClientConn> conn)
    : ID(std::move(id)),
      Hash(std::move(hash)),
      Mode(std::move(mode)),
      Name(std::move(name)),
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
