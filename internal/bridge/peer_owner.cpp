/*
 * Asks the kernel over a sock_diag netlink socket which user owns the connecting end of a TCP
 * connection, and decides from the user database whether a user may import devices. SocketOwner
 * opens a socket of its own for each lookup and closes it on return, so no state is shared between
 * calls. Its uid is what MayImport takes; on an error *uid is left unset.
 */
#include "internal/bridge/peer_owner.h"

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/fd.h"

namespace tolvane::bridge {
namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
sockaddr_storage Unmapped(const sockaddr_storage& a) {
  if (a.ss_family != AF_INET6) return a;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return a;
  sockaddr_storage out{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
  in4->sin_family = AF_INET;
  in4->sin_port = in6->sin6_port;
  std::memcpy(&in4->sin_addr, in6->sin6_addr.s6_addr + 12, 4);
  return out;
}

// Port and address stay in network byte order, as inet_diag expects them. `addr` needs room for 16
// bytes; for IPv4 only the first 4 are written, and the rest keep the zeros of the request.
void Fill(const sockaddr_storage& a, __be16* port, __be32* addr) {
  if (a.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a);
    *port = in4->sin_port;
    std::memcpy(addr, &in4->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    *port = in6->sin6_port;
    std::memcpy(addr, &in6->sin6_addr, 16);
  }
}

}  // namespace

Error SocketOwner(const sockaddr_storage& local_in, const sockaddr_storage& peer_in, uid_t* uid) {
  const sockaddr_storage local = Unmapped(local_in);
  const sockaddr_storage peer = Unmapped(peer_in);
  // Compared after unmapping, so that a mapped address on one end and a plain IPv4 address on the
  // other still match.
  if (local.ss_family != peer.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return Error::New("not a TCP connection over IP");
  }
  UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return Error::New(ErrorKind::kIO, ErrnoText("sock_diag socket", errno));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state; with all of them set, no state is excluded.
  msg.req.idiag_states = ~0u;
  // The connecting socket: its source is the peer, its destination the listener's address.
  Fill(peer, &msg.req.id.idiag_sport, msg.req.id.idiag_src);
  Fill(local, &msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  // Without a cookie the kernel looks the socket up by its addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Error::New(ErrorKind::kIO, ErrnoText("sock_diag send", errno));
  }
  alignas(nlmsghdr) char buf[8192];
  // Bounds the wait for the answer to 2 seconds; the receive then fails with an error instead of
  // blocking the caller.
  timeval tv{2, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t got = recv(fd.get(), buf, sizeof buf, 0);
  if (got < 0) return Error::New(ErrorKind::kIO, ErrnoText("sock_diag receive", errno));
  // NLMSG_NEXT takes each message's aligned length off n, and NLMSG_OK stops the walk once no
  // whole message is left.
  unsigned n = static_cast<unsigned>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // The kernel reports errors as negative errno values. ENOENT means that no such socket
      // exists here, so it gets a text of its own.
      if (e->error == -ENOENT) return Error::New("the connecting socket is not on this machine");
      return Error::New(ErrorKind::kIO, ErrnoText("sock_diag", -e->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      *uid = d->idiag_uid;
      return Error();
    }
  }
  return Error::New("sock_diag gave no answer");
}

bool MayImport(uid_t uid, gid_t allowed_gid) {
  if (uid == 0) return true;
  // Checked before the user database is asked: with no group configured, only root passes.
  if (allowed_gid == static_cast<gid_t>(-1)) return false;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  // An unknown user gives a return value of 0 with `found` null, so both are tested. The strings
  // in pw point into buf, which must outlive the getgrouplist calls.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  if (pw.pw_gid == allowed_gid) return true;
  int count = 64;
  std::vector<gid_t> groups(count);
  // When the array is too small, getgrouplist returns -1 and sets count to the number needed, so a
  // second call with that size follows. On success count is the number of groups found.
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[i] == allowed_gid) return true;
  }
  return false;
}

}  // namespace tolvane::bridge
