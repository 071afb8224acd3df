// Names the bridge derives: the local busid and path under which the use side shows a remote
// device, the default client id, tunnel and request ids, and the group hash. Plain functions;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::bridge {

// The local busid of remote device `busid` of sharer `sharer_id`: the first 8 hex digits of the
// SHA-256 of the sharer's id, "-", and the remote busid ("3f2a91c0-1-1.2"); when that would
// exceed 31 bytes, the remote busid is replaced by the first 22 hex digits of its own SHA-256.
// It depends only on the two ids, so it stays the same across reconnects and restarts, and two
// devices get the same one only when their sharers' ids share a 32-bit hash prefix.
std::string LocalBusid(std::string_view sharer_id, std::string_view busid);

// The path shown for a remote device: "/tolvane/SHARER/BUSID", every byte outside printable
// ASCII (and '/' inside the two ids) as '_', cut to 255 bytes.
std::string LocalPath(std::string_view sharer_id, std::string_view busid);

// The default client id: MODE "-" and the first 16 hex digits of the SHA-256 of
// "tolvane-bridge MODE " and the machine id, so that the machine id itself is not sent.
std::string DefaultClientId(std::string_view mode, std::string_view machine_id);

// The registration's hash: the lowercase hex SHA-256 of the group key.
std::string GroupHash(std::string_view key);

// Lowercase hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// 16 lowercase hex digits of 8 random bytes: a tunnel id of 16 bytes.
std::string RandomTunnelId();

}  // namespace tolvane::bridge
