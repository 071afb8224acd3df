#include "internal/bridge/usbipd_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace tolvane::bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

UsbipdCall::UsbipdCall(asio::io_context& io, std::string request, Done done)
    : resolver_(io),
      socket_(io),
      timer_(io),
      request_(std::move(request)),
      done_(std::move(done)) {}

std::shared_ptr<UsbipdCall> UsbipdCall::Start(asio::io_context& io, const std::string& host,
                                              const std::string& port, std::string request,
                                              Done done) {
  auto call = std::make_shared<UsbipdCall>(io, std::move(request), std::move(done));
  call->Begin(host, port);
  return call;
}

void UsbipdCall::Begin(const std::string& host, const std::string& port) {
  auto self = shared_from_this();
  timer_.expires_after(kCallTimeout);
  timer_.async_wait([self](const ErrorCode& ec) {
    if (!ec) self->Finish(Error::New(ErrorKind::kTimeout, "no answer within 10 s"));
  });
  resolver_.async_resolve(host, port, [self](const ErrorCode& ec, tcp::resolver::results_type r) {
    if (self->finished_) return;
    if (ec) return self->Finish(Error::New(ErrorKind::kIO, "resolve: " + ec.message()));
    asio::async_connect(self->socket_, r, [self](const ErrorCode& ec, const tcp::endpoint&) {
      if (self->finished_) return;
      if (ec) return self->Finish(Error::New(ErrorKind::kIO, "connect: " + ec.message()));
      ErrorCode ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      asio::async_write(
          self->socket_, asio::buffer(self->request_), [self](const ErrorCode& ec, size_t) {
            if (self->finished_) return;
            if (ec) {
              return self->Finish(Error::New(ErrorKind::kIO, "write: " + ec.message()));
            }
            self->buf_.resize(64 * 1024);
            self->Read();
          });
    });
  });
}

void UsbipdCall::Read() {
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(buf_), [self](const ErrorCode& ec, size_t n) {
    if (self->finished_) return;
    if (ec) {
      return self->Finish(
          Error::New(ec == asio::error::eof ? ErrorKind::kClosed : ErrorKind::kIO,
                     ec == asio::error::eof ? "closed before its reply" : "read: " + ec.message()));
    }
    const std::string_view got(self->buf_.data(), n);
    const size_t used = self->decoder_.Feed(got);
    switch (self->decoder_.state()) {
      case usbip::Decoder::State::kNeedMore:
        return self->Read();
      case usbip::Decoder::State::kError:
        return self->Finish(self->decoder_.error());
      case usbip::Decoder::State::kDone:
        self->leftover_.assign(got.substr(used));
        return self->Finish(Error());
    }
  });
}

void UsbipdCall::Cancel() {
  finished_ = true;
  done_ = nullptr;
  ErrorCode ignored;
  timer_.cancel();
  resolver_.cancel();
  socket_.close(ignored);
}

void UsbipdCall::Finish(Error err) {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  resolver_.cancel();
  Done done = std::move(done_);
  done_ = nullptr;
  ErrorCode ignored;
  if (!err.ok()) socket_.close(ignored);
  buf_.clear();
  buf_.shrink_to_fit();
  if (done) done(std::move(err), decoder_.message(), std::move(socket_), std::move(leftover_));
}

}  // namespace tolvane::bridge
