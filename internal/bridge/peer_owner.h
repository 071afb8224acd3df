// The owner of the other end of a local TCP connection, found through the kernel's sock_diag
// interface (NETLINK_SOCK_DIAG, an inet_diag lookup of the connecting socket by its 4-tuple),
// and whether that owner may import devices. Blocking but local (one netlink round trip, and
// the user database for group membership); any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace tolvane::bridge {

// The uid owning the socket whose local address is `peer` and whose remote address is `local`
// (the connecting end of a connection accepted at `local` from `peer`). Fails when no such
// socket is on this machine (a connection from elsewhere) or sock_diag is not available.
Error SocketOwner(const sockaddr_storage& local, const sockaddr_storage& peer, uid_t* uid);

// True when `uid` is root, or a member (primary or supplementary) of group `gid`
// (gid (gid_t)-1: no group is allowed).
bool MayImport(uid_t uid, gid_t allowed_gid);

}  // namespace tolvane::bridge
