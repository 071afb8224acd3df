#include "internal/bridge/use.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "internal/bridge/naming.h"
#include "internal/bridge/peer_owner.h"
#include "internal/log/log.h"

extern char** environ;

namespace tolvane::bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using log::Escape;

struct UseSession::Local {
  explicit Local(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  usbip::Decoder decoder{usbip::Side::kRequests};
  std::string buf = std::string(4096, '\0');
  std::string out;
  std::string peer;   // address for log lines
  bool done = false;  // handed over to a tunnel or closed
};

namespace {

std::string Describe(const tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

sockaddr_storage Storage(const tcp::endpoint& e) {
  sockaddr_storage s{};
  std::memcpy(&s, e.data(), std::min<size_t>(e.size(), sizeof s));
  return s;
}

// Marks every descriptor above standard error close-on-exec, so that the commands the bridge
// runs inherit none of its sockets.
void CloseOnExecAll() {
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

UseSession::UseSession(asio::io_context& io, std::string client_id, std::string name,
                       UseOptions options)
    : Session(io, std::move(client_id), std::move(name)),
      options_(std::move(options)),
      acceptor_(io),
      children_(io, SIGCHLD) {
  children_.async_wait([this](const ErrorCode& ec, int) {
    if (!ec) Reap();
  });
}

UseSession::~UseSession() { Stop(); }

Error UseSession::Listen() {
  ErrorCode ec;
  tcp::resolver resolver(io_);
  auto results = resolver.resolve(options_.listen_host, options_.listen_port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Error::New(ErrorKind::kIO, "listen address: " + ec.message());
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::New(ErrorKind::kIO, "listen on " + Describe(endpoint) + ": " + ec.message());
  }
  TOLVANE_LOG("[bridge] USB/IP listening on %s", Describe(acceptor_.local_endpoint()).c_str());
  Accept();
  return Error();
}

uint16_t UseSession::Port() const {
  ErrorCode ec;
  return acceptor_.local_endpoint(ec).port();
}

void UseSession::Accept() {
  acceptor_.async_accept([this](const ErrorCode& ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      TOLVANE_LOG("[bridge] accept: %s", ec.message().c_str());
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](const ErrorCode&) { Accept(); });
      return;
    }
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto local = std::make_shared<Local>(std::move(socket));
    const tcp::endpoint remote = local->socket.remote_endpoint(ignored);
    local->peer = Describe(remote);
    locals_.insert(local);
    ReadLocal(local);
    Accept();
  });
}

void UseSession::ReadLocal(const std::shared_ptr<Local>& local) {
  local->socket.async_read_some(
      asio::buffer(local->buf), [this, local](const ErrorCode& ec, size_t n) {
        if (local->done) return;
        if (ec) {
          local->done = true;
          locals_.erase(local);
          return;
        }
        const std::string_view got(local->buf.data(), n);
        const size_t used = local->decoder.Feed(got);
        switch (local->decoder.state()) {
          case usbip::Decoder::State::kNeedMore:
            return ReadLocal(local);
          case usbip::Decoder::State::kError: {
            TOLVANE_LOG("[bridge] bad USB/IP request from %s: %s", local->peer.c_str(),
                        local->decoder.error().text().c_str());
            local->done = true;
            ErrorCode ignored;
            local->socket.close(ignored);
            locals_.erase(local);
            return;
          }
          case usbip::Decoder::State::kDone:
            return Handle(local, local->decoder.message(), std::string(got.substr(used)));
        }
      });
}

void UseSession::Reply(const std::shared_ptr<Local>& local, std::string bytes, bool close_after) {
  local->out = std::move(bytes);
  asio::async_write(local->socket, asio::buffer(local->out),
                    [this, local, close_after](const ErrorCode&, size_t) {
                      if (!close_after) return;
                      local->done = true;
                      ErrorCode ignored;
                      local->socket.shutdown(tcp::socket::shutdown_both, ignored);
                      local->socket.close(ignored);
                      locals_.erase(local);
                    });
}

void UseSession::Handle(const std::shared_ptr<Local>& local, const usbip::Message& m,
                        std::string early) {
  if (m.code == usbip::kReqDevlist) {
    usbip::Message reply;
    reply.code = usbip::kRepDevlist;
    for (const auto& [local_bus, remote] : index_) {
      usbip::Device d = remote.device;
      d.busid = local_bus;
      d.path = LocalPath(remote.sharer, remote.device.busid);
      reply.devices.push_back(std::move(d));
      if (reply.devices.size() == usbip::kMaxDevices) break;
    }
    std::string bytes;
    if (!usbip::Encode(reply, &bytes).ok()) {
      bytes.clear();
      reply.devices.clear();
      (void)usbip::Encode(reply, &bytes);
    }
    local->done = true;
    Reply(local, std::move(bytes), true);
    return;
  }
  Import(local, m.busid, std::move(early));
}

void UseSession::Refuse(const std::shared_ptr<Local>& local, uint32_t status) {
  usbip::Message reply;
  reply.code = usbip::kRepImport;
  reply.status = status;
  std::string bytes;
  (void)usbip::Encode(reply, &bytes);
  local->done = true;
  Reply(local, std::move(bytes), true);
}

void UseSession::Import(const std::shared_ptr<Local>& local, const std::string& busid,
                        std::string early) {
  ErrorCode ec1, ec2;
  const tcp::endpoint here = local->socket.local_endpoint(ec1);
  const tcp::endpoint there = local->socket.remote_endpoint(ec2);
  uid_t uid = static_cast<uid_t>(-1);
  Error owner =
      ec1 || ec2 ? Error::New("no address") : SocketOwner(Storage(here), Storage(there), &uid);
  if (!owner.ok()) {
    TOLVANE_LOG("[bridge] import of %s from %s refused: its owner is unknown (%s)",
                Escape(busid).c_str(), local->peer.c_str(), owner.text().c_str());
    return Refuse(local, usbip::kStatusNA);
  }
  if (!MayImport(uid, options_.allow_gid)) {
    if (options_.allow_group.empty()) {
      TOLVANE_LOG("[bridge] import of %s from %s refused: uid %u is not root",
                  Escape(busid).c_str(), local->peer.c_str(), static_cast<unsigned>(uid));
    } else {
      TOLVANE_LOG("[bridge] import of %s from %s refused: uid %u is neither root nor in group %s",
                  Escape(busid).c_str(), local->peer.c_str(), static_cast<unsigned>(uid),
                  Escape(options_.allow_group).c_str());
    }
    return Refuse(local, usbip::kStatusNA);
  }
  auto it = index_.find(busid);
  if (it == index_.end()) {
    TOLVANE_LOG("[bridge] import of %s from %s: no such device", Escape(busid).c_str(),
                local->peer.c_str());
    return Refuse(local, usbip::kStatusNoDev);
  }
  const Remote& remote = it->second;
  if (!relay_) {
    TOLVANE_LOG("[bridge] import of %s: the relay is not connected", Escape(busid).c_str());
    return Refuse(local, usbip::kStatusError);
  }
  if (Carries(remote.sharer, remote.device.busid)) {
    TOLVANE_LOG("[bridge] import of %s: already attached through this bridge",
                Escape(busid).c_str());
    return Refuse(local, usbip::kStatusDevBusy);
  }
  for (const auto& [rid, p] : pending_) {
    if (p.local_bus == busid) {
      TOLVANE_LOG("[bridge] import of %s: already being imported", Escape(busid).c_str());
      return Refuse(local, usbip::kStatusDevBusy);
    }
  }
  const std::string request_id = "r" + std::to_string(next_request_++);
  TOLVANE_LOG("[bridge] import of %s (%s of %s) asked: request %s", Escape(busid).c_str(),
              Escape(remote.device.busid).c_str(), Escape(remote.sharer).c_str(),
              request_id.c_str());
  Pending& p = pending_[request_id];
  p.local = local;
  p.sharer = remote.sharer;
  p.bus_id = remote.device.busid;
  p.local_bus = busid;
  p.timer = std::make_shared<asio::steady_timer>(io_, kGrantTimeout);
  local->out = std::move(early);  // bytes after the request, for the tunnel
  p.timer->async_wait([this, request_id](const ErrorCode& ec) {
    if (ec) return;
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    TOLVANE_LOG("[bridge] import of %s timed out: no answer from %s within %lld s",
                Escape(it->second.local_bus).c_str(), Escape(it->second.sharer).c_str(),
                static_cast<long long>(kGrantTimeout.count()));
    std::shared_ptr<Local> l = it->second.local;
    pending_.erase(it);
    Refuse(l, usbip::kStatusError);
  });
  relay_->SendText(RequestDeviceMessage(p.sharer, p.bus_id, request_id));
}

void UseSession::Granted(const Incoming& in) {
  auto it = pending_.find(in.request_id);
  if (it == pending_.end() || it->second.sharer != in.client_id || it->second.bus_id != in.bus_id) {
    TOLVANE_LOG("[bridge] grant of %s by %s never asked for (tunnel %s): released",
                Escape(in.bus_id).c_str(), Escape(in.client_id).c_str(),
                Escape(in.tunnel_id).c_str());
    // The relay recorded the tunnel with this bridge as its using end; only a release removes
    // it. A live tunnel of the same device would be hit by the release instead: leave it then.
    if (!in.client_id.empty() && !Carries(in.client_id, in.bus_id)) {
      relay_->SendText(ReleaseDeviceMessage(in.client_id, in.bus_id));
    }
    return;
  }
  Pending p = std::move(it->second);
  pending_.erase(it);
  p.timer->cancel();
  if (in.tunnel_id.size() != Tunnel::kIdSize) {
    TOLVANE_LOG("[bridge] grant of %s by %s with a tunnel id of %zu bytes: released",
                Escape(p.local_bus).c_str(), Escape(p.sharer).c_str(), in.tunnel_id.size());
    relay_->SendText(ReleaseDeviceMessage(p.sharer, p.bus_id));
    return Refuse(p.local, usbip::kStatusError);
  }
  if (tunnels_.count(in.tunnel_id) != 0) {
    TOLVANE_LOG("[bridge] grant of %s by %s reuses tunnel id %s: refused",
                Escape(p.local_bus).c_str(), Escape(p.sharer).c_str(),
                Escape(in.tunnel_id).c_str());
    return Refuse(p.local, usbip::kStatusError);
  }
  usbip::Message reply;
  reply.code = usbip::kRepImport;
  auto rit = index_.find(p.local_bus);
  if (rit != index_.end()) reply.device = rit->second.device;
  reply.device.interfaces.clear();
  reply.device.busid = p.local_bus;
  reply.device.path = LocalPath(p.sharer, p.bus_id);
  reply.device.busnum = in.dev_id >> 16;
  reply.device.devnum = in.dev_id & 0xFFFF;
  reply.device.speed = in.speed;
  std::string bytes;
  (void)usbip::Encode(reply, &bytes);
  TOLVANE_LOG("[bridge] import of %s granted by %s: tunnel %s, dev_id %u, speed %u",
              Escape(p.local_bus).c_str(), Escape(p.sharer).c_str(), Escape(in.tunnel_id).c_str(),
              in.dev_id, in.speed);
  // A grant of a device this bridge already carries replaces that tunnel in the relay too.
  CloseWith(p.sharer, &p.bus_id, "replaced by tunnel " + Escape(in.tunnel_id), false);
  p.local->done = true;
  locals_.erase(p.local);
  std::string early = std::move(p.local->out);
  auto tunnel = std::make_shared<Tunnel>(in.tunnel_id, p.local_bus, "sharer " + p.sharer,
                                         std::move(p.local->socket), relay_, this);
  tunnels_[in.tunnel_id] = TunnelEntry{tunnel, p.sharer, p.bus_id, p.local_bus};
  tunnel->Greet(bytes);  // the import's reply goes first, then the URB stream
  tunnel->Start(early);
  attach_done_.insert(p.local_bus);
}

void UseSession::Denied(const Incoming& in) {
  auto it = pending_.find(in.request_id);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  p.timer->cancel();
  uint32_t status = in.status;
  if (status == usbip::kStatusOk || status > usbip::kStatusError) status = usbip::kStatusError;
  TOLVANE_LOG("[bridge] import of %s denied by %s: %s", Escape(p.local_bus).c_str(),
              Escape(p.sharer).c_str(),
              Escape(in.reason.empty() ? StatusText(status) : in.reason).c_str());
  Refuse(p.local, status);
}

std::vector<std::pair<std::string, std::string>> UseSession::FailPending(const std::string* sharer,
                                                                         uint32_t status,
                                                                         const std::string& why) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (sharer == nullptr || it->second.sharer == *sharer) {
      TOLVANE_LOG("[bridge] import of %s failed: %s", Escape(it->second.local_bus).c_str(),
                  why.c_str());
      it->second.timer->cancel();
      failed.emplace_back(it->second.sharer, it->second.bus_id);
      std::shared_ptr<Local> l = it->second.local;
      it = pending_.erase(it);
      Refuse(l, status);
    } else {
      ++it;
    }
  }
  return failed;
}

void UseSession::Reindex() {
  index_.clear();
  for (const auto& [sharer, list] : lists_) {
    for (const usbip::Device& d : list.devices) {
      const std::string local = LocalBusid(sharer, d.busid);
      auto [it, fresh] = index_.try_emplace(local, Remote{sharer, d});
      if (!fresh && it->second.sharer != sharer) {
        TOLVANE_LOG("[bridge] device %s of %s has the local busid %s of another: not listed",
                    Escape(d.busid).c_str(), Escape(sharer).c_str(), local.c_str());
      }
    }
  }
}

bool UseSession::Carries(const std::string& sharer, const std::string& bus_id) const {
  for (const auto& [id, e] : tunnels_) {
    if (e.peer == sharer && e.bus_id == bus_id) return true;
  }
  return false;
}

void UseSession::CloseWith(const std::string& sharer, const std::string* bus_id,
                           const std::string& reason, bool release) {
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (it->second.peer == sharer && (bus_id == nullptr || it->second.bus_id == *bus_id)) {
      it->second.tunnel->Close(reason);
      if (release && relay_) relay_->SendText(ReleaseDeviceMessage(sharer, it->second.bus_id));
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
}

void UseSession::Up(std::shared_ptr<RelayConn> relay) {
  relay_ = std::move(relay);
  attach_done_.clear();
  // The tunnels lost with the old connection may still be recorded under this id (when this
  // registration took over a half-open connection): release every one.
  for (const auto& [sharer, bus_id] : stale_) {
    relay_->SendText(ReleaseDeviceMessage(sharer, bus_id));
  }
  stale_.clear();
}

void UseSession::Down(const std::string& why) {
  // A request may have been granted, and its tunnel recorded, without the grant arriving.
  for (auto& p : FailPending(nullptr, usbip::kStatusError, "relay connection lost")) {
    stale_.push_back(std::move(p));
  }
  for (TunnelEntry& e : CloseAll(why)) stale_.emplace_back(e.peer, e.bus_id);
  lists_.clear();
  index_.clear();
  relay_ = nullptr;
}

void UseSession::Stop() {
  if (stopped_) return;
  stopped_ = true;
  ErrorCode ignored;
  acceptor_.close(ignored);
  children_.cancel(ignored);
  for (const auto& [sharer, bus_id] :
       FailPending(nullptr, usbip::kStatusError, "bridge stopping")) {
    if (relay_) relay_->SendText(ReleaseDeviceMessage(sharer, bus_id));
  }
  for (const std::shared_ptr<Local>& l : locals_) {
    l->done = true;
    l->socket.close(ignored);
  }
  locals_.clear();
  for (TunnelEntry& e : CloseAll("bridge stopping")) {
    if (relay_) relay_->SendText(ReleaseDeviceMessage(e.peer, e.bus_id));
  }
}

void UseSession::TunnelEnded(const std::shared_ptr<Tunnel>& tunnel, const std::string&) {
  auto it = tunnels_.find(tunnel->id());
  if (it == tunnels_.end()) return;
  TunnelEntry e = std::move(it->second);
  tunnels_.erase(it);
  if (relay_) relay_->SendText(ReleaseDeviceMessage(e.peer, e.bus_id));
}

void UseSession::Text(const Incoming& in, std::string_view text) {
  if (in.type == "device_list") {
    DeviceList list;
    Error err = DecodeDeviceList(text, &list);
    if (!err.ok()) {
      TOLVANE_LOG("[bridge] bad device list from %s: %s", Escape(in.client_id).c_str(),
                  Escape(err.text()).c_str());
      return;
    }
    if (list.client_id.empty()) {
      TOLVANE_LOG("[bridge] device list without a client_id: dropped");
      return;
    }
    TOLVANE_LOG("[bridge] device list from %s: %zu devices", Escape(list.client_id).c_str(),
                list.devices.size());
    lists_[list.client_id] = std::move(list);
    Reindex();
    MaybeAttach();
  } else if (in.type == "device_granted") {
    Granted(in);
  } else if (in.type == "device_denied") {
    Denied(in);
  } else if (in.type == "device_released") {
    const std::string& sharer = in.client_id;
    bool closed = false;
    if (!in.tunnel_id.empty()) {
      auto it = tunnels_.find(in.tunnel_id);
      if (it != tunnels_.end() && it->second.peer == sharer) {
        const std::string bus_id = it->second.bus_id;
        CloseTunnel(in.tunnel_id, "released by " + Escape(sharer));
        relay_->SendText(ReleaseDeviceMessage(sharer, bus_id));
        closed = true;
      }
    } else if (Carries(sharer, in.bus_id)) {
      CloseWith(sharer, &in.bus_id, "released by " + Escape(sharer), true);
      closed = true;
    }
    if (closed) {
      // The device may come back (a new list): attach it again then.
      for (auto it = attach_done_.begin(); it != attach_done_.end();) {
        it = *it == LocalBusid(sharer, in.bus_id) ? attach_done_.erase(it) : std::next(it);
      }
    }
  } else if (in.type == "client_joined") {
    if (in.mode != "share") return;
    // A sharer that registered again has started afresh: its tunnels are gone on its side.
    CloseWith(in.client_id, nullptr, "sharer " + Escape(in.client_id) + " registered again", true);
    for (const auto& [sharer, bus_id] :
         FailPending(&in.client_id, usbip::kStatusError, "the sharer registered again")) {
      relay_->SendText(ReleaseDeviceMessage(sharer, bus_id));
    }
    for (auto it = attach_done_.begin(); it != attach_done_.end();) {
      auto r = index_.find(*it);
      it = r != index_.end() && r->second.sharer == in.client_id ? attach_done_.erase(it)
                                                                 : std::next(it);
    }
  } else if (in.type == "client_left") {
    // The relay removed the tunnels that named it.
    CloseWith(in.client_id, nullptr, "sharer " + Escape(in.client_id) + " left", false);
    FailPending(&in.client_id, usbip::kStatusNoDev, "the sharer left");
    if (lists_.erase(in.client_id) != 0) Reindex();
  }
}

void UseSession::MaybeAttach() {
  if (options_.attach.empty() || stopped_) return;
  for (const auto& [local_bus, remote] : index_) {
    if (options_.attach.count(local_bus) == 0 && options_.attach.count(remote.device.busid) == 0) {
      continue;
    }
    if (attach_done_.count(local_bus) != 0 || Carries(remote.sharer, remote.device.busid)) {
      continue;
    }
    bool busy = false;
    for (const auto& [pid, bus] : spawned_) busy |= bus == local_bus;
    for (const auto& [rid, p] : pending_) busy |= p.local_bus == local_bus;
    if (busy) continue;
    attach_done_.insert(local_bus);
    Spawn(local_bus);
  }
}

void UseSession::Spawn(const std::string& local_bus) {
  std::string host = options_.listen_host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  const std::string port = std::to_string(Port());
  std::vector<std::string> args = {
      options_.usbip_command, "--tcp-port", port, "attach", "-r", host, "-b", local_bus};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  CloseOnExecAll();
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    TOLVANE_LOG("[bridge] attach of %s: cannot run %s: %s", local_bus.c_str(),
                Escape(options_.usbip_command).c_str(), std::strerror(rc));
    return;
  }
  TOLVANE_LOG("[bridge] attach of %s: running %s --tcp-port %s attach -r %s -b %s (pid %d)",
              local_bus.c_str(), Escape(options_.usbip_command).c_str(), port.c_str(), host.c_str(),
              local_bus.c_str(), static_cast<int>(pid));
  spawned_[pid] = local_bus;
}

void UseSession::Reap() {
  for (auto it = spawned_.begin(); it != spawned_.end();) {
    int status = 0;
    const pid_t r = waitpid(it->first, &status, WNOHANG);
    if (r == it->first) {
      if (WIFEXITED(status)) {
        TOLVANE_LOG("[bridge] attach of %s: usbip exited with status %d", it->second.c_str(),
                    WEXITSTATUS(status));
      } else {
        TOLVANE_LOG("[bridge] attach of %s: usbip ended by signal %d", it->second.c_str(),
                    WTERMSIG(status));
      }
      it = spawned_.erase(it);
    } else {
      ++it;
    }
  }
  if (stopped_) return;
  children_.async_wait([this](const ErrorCode& ec, int) {
    if (!ec) Reap();
  });
}

}  // namespace tolvane::bridge
