/*
 * Carries bytes both ways between a local TCP socket and tunnel frames on the relay connection.
 * Towards the relay, two buffers alternate between being read into and being written out, and
 * reading stops when both are queued. Towards the socket, data is written directly where possible
 * and otherwise queued, and a long queue pauses the relay connection. Pending operations hold the
 * tunnel by shared_ptr and check closed_ when they complete.
 */
#include "internal/bridge/tunnel.h"

#include <boost/asio/write.hpp>
#include <cstring>

#include "internal/log/log.h"

namespace tolvane::bridge {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

Tunnel::Tunnel(std::string id, std::string device, std::string peer, asio::ip::tcp::socket socket,
               std::shared_ptr<RelayConn> relay, TunnelEvents* events)
    : id_(std::move(id)),
      device_(std::move(device)),
      peer_(std::move(peer)),
      socket_(std::move(socket)),
      relay_(std::move(relay)),
      events_(events) {
  for (auto& b : bufs_) {
    // The id is put in front once; reads land right behind it, so each frame is contiguous without
    // copying. The id must have at least kIdSize bytes.
    b = std::make_unique<uint8_t[]>(kIdSize + kChunk);
    std::memcpy(b.get(), id_.data(), kIdSize);
  }
  ErrorCode ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // FromRelay writes synchronously, and a blocking socket would hold up the one thread that serves
  // everything.
  socket_.non_blocking(true, ignored);
}

Tunnel::~Tunnel() { Unpause(); }

void Tunnel::Start(std::string_view early) {
  TOLVANE_LOG("[bridge] tunnel %s open: device %s, %s", log::Escape(id_).c_str(),
              log::Escape(device_).c_str(), log::Escape(peer_).c_str());
  while (!early.empty()) {
    const size_t n = std::min(early.size(), kChunk);
    // Both buffers are free at the start; an early part larger than one is unheard of, and
    // the second goes to a copy of its own.
    if (!queued_[0]) {
      std::memcpy(bufs_[0].get() + kIdSize, early.data(), n);
      queued_[0] = true;
      to_relay_ += n;
      relay_->SendFrame(bufs_[0].get(), kIdSize + n, shared_from_this(), 0);
    } else if (!queued_[1]) {
      std::memcpy(bufs_[1].get() + kIdSize, early.data(), n);
      queued_[1] = true;
      to_relay_ += n;
      relay_->SendFrame(bufs_[1].get(), kIdSize + n, shared_from_this(), 1);
    } else {
      break;
    }
    early.remove_prefix(n);
  }
  ReadLocal();
}

void Tunnel::ReadLocal() {
  // One read at a time; FrameWritten and the read handler both call this, so a call that finds a
  // read running must do nothing.
  if (closed_ || reading_) return;
  const int slot = !queued_[0] ? 0 : !queued_[1] ? 1 : -1;
  if (slot < 0) return;  // both buffers wait for the relay: the local socket waits too
  reading_ = true;
  auto self = shared_from_this();
  socket_.async_read_some(
      asio::buffer(bufs_[slot].get() + kIdSize, kChunk),
      [self, slot](const ErrorCode& ec, size_t n) {
        self->reading_ = false;
        if (self->closed_) return;
        if (ec) {
          self->End(ec == asio::error::eof ? "local end closed" : "local read: " + ec.message());
          return;
        }
        self->queued_[slot] = true;
        self->to_relay_ += n;
        self->relay_->SendFrame(self->bufs_[slot].get(), kIdSize + n, self, slot);
        self->ReadLocal();
      });
}

void Tunnel::FrameWritten(int slot) {
  queued_[slot] = false;
  ReadLocal();
}

void Tunnel::FromRelay(std::string_view payload) {
  if (closed_ || payload.empty()) return;
  to_local_ += payload.size();
  // Direct writing is allowed only while nothing waits, or new bytes would overtake queued ones.
  if (!write_busy_ && pending_.empty()) {
    // Straight to the socket, as far as it takes it.
    ErrorCode ec;
    const size_t n = socket_.write_some(asio::buffer(payload.data(), payload.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      End("local write: " + ec.message());
      return;
    }
    payload.remove_prefix(ec ? 0 : n);
    if (payload.empty()) return;
  }
  pending_.append(payload);
  // The flag makes a tunnel hold at most one pause, which Unpause gives back once.
  if (!paused_ && pending_.size() + writing_.size() >= kMaxQueued) {
    paused_ = true;
    relay_->PauseReading();
  }
  WriteLocal();
}

void Tunnel::Greet(std::string_view bytes) {
  FromRelay(bytes);
  to_local_ -= bytes.size();
}

void Tunnel::WriteLocal() {
  if (closed_ || write_busy_ || pending_.empty()) return;
  // async_write needs its buffer unchanged until it completes, so newer data gathers in pending_
  // while writing_ is being sent.
  writing_.swap(pending_);
  pending_.clear();
  write_busy_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(writing_), [self](const ErrorCode& ec, size_t) {
    self->write_busy_ = false;
    if (self->closed_) return;
    if (ec) {
      self->End("local write: " + ec.message());
      return;
    }
    self->writing_.clear();
    if (self->pending_.size() < kMaxQueued) self->Unpause();
    self->WriteLocal();
  });
}

void Tunnel::Unpause() {
  if (!paused_) return;
  paused_ = false;
  relay_->ResumeReading();
}

void Tunnel::End(const std::string& reason) {
  if (closed_) return;
  // Closing comes first, so the listener hears of a tunnel already shut; Close alone tells it
  // nothing.
  Close(reason);
  events_->TunnelEnded(shared_from_this(), reason);
}

void Tunnel::Close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  ErrorCode ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // A pause stops reading for the whole relay connection, so one left behind here would stall the
  // other tunnels too.
  Unpause();
  // writing_ is left alone because an unfinished async_write may still refer to it.
  pending_.clear();
  TOLVANE_LOG("[bridge] tunnel %s closed: %s; %llu bytes to the relay, %llu bytes from it",
              log::Escape(id_).c_str(), reason.c_str(), static_cast<unsigned long long>(to_relay_),
              static_cast<unsigned long long>(to_local_));
}

}  // namespace tolvane::bridge
