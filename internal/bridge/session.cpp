/*
 * Routes relay frames to tunnels by the id at their front, and closes tunnels on behalf of the
 * derived sessions. The payload is passed on as a view into the frame, without the id.
 */
#include "internal/bridge/session.h"

#include "internal/log/log.h"

namespace tolvane::bridge {

void Session::Frame(std::string_view frame) {
  if (frame.size() < Tunnel::kIdSize) {
    TOLVANE_LOG("[bridge] tunnel frame of %zu bytes, shorter than a tunnel id: dropped",
                frame.size());
    return;
  }
  const std::string_view id = frame.substr(0, Tunnel::kIdSize);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) {
    if (id != last_unknown_) {
      last_unknown_ = std::string(id);
      TOLVANE_LOG("[bridge] frame for unknown tunnel %s: dropped", log::Escape(id).c_str());
    }
    return;
  }
  it->second.tunnel->FromRelay(frame.substr(Tunnel::kIdSize));
}

std::vector<Session::TunnelEntry> Session::CloseAll(const std::string& reason) {
  std::vector<TunnelEntry> closed;
  // Tunnel::Close doesn't call TunnelEnded, so the map can't change under this loop; the entries
  // are moved out before it is cleared.
  for (auto& [id, entry] : tunnels_) {
    entry.tunnel->Close(reason);
    closed.push_back(std::move(entry));
  }
  tunnels_.clear();
  return closed;
}

void Session::CloseTunnel(const std::string& id, const std::string& reason) {
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return;
  it->second.tunnel->Close(reason);
  tunnels_.erase(it);
}

}  // namespace tolvane::bridge
