#include "internal/relay/hub/client.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tolvane::relay {
namespace {

// The recipients that forwards made by this thread left congested, until AwaitRecipients.
thread_local std::vector<std::shared_ptr<ClientConn>> t_congested;

void NoteIfCongested(const std::shared_ptr<ClientConn>& conn) {
  if (!conn->Congested()) return;
  if (std::find(t_congested.begin(), t_congested.end(), conn) != t_congested.end()) return;
  try {
    t_congested.push_back(conn);
  } catch (const std::bad_alloc&) {
    // Without room to note it, this sender simply does not wait for that recipient.
  }
}

}  // namespace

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

template <class Write>
Error Client::Forward(Write write) {
  Error err;
  {
    std::lock_guard<std::mutex> lock(mu);
    err = write(*Conn);
  }
  NoteIfCongested(Conn);
  return err;
}

Error Client::WriteEncodedJSON(std::string_view payload) {
  return Forward([&](ClientConn& c) { return c.WriteBufferedText(payload); });
}

Error Client::WriteBinary(std::string_view data) {
  return Forward([&](ClientConn& c) { return c.WriteBinary(data); });
}

Error Client::WriteText(std::string_view data) {
  return Forward([&](ClientConn& c) { return c.WriteText(data); });
}

Error Client::WriteNotice(std::string_view payload) {
  std::lock_guard<std::mutex> lock(mu);
  return Conn->WriteBufferedText(payload);
}

Error Client::WritePing() {
  std::lock_guard<std::mutex> lock(mu);
  return Conn->WritePing();
}

void Client::AwaitRecipients() {
  if (t_congested.empty()) return;
  for (const auto& conn : t_congested) conn->WaitUncongested();
  t_congested.clear();
}

}  // namespace tolvane::relay
