// UsbipdCall: one request to usbipd (OP_REQ_DEVLIST or OP_REQ_IMPORT) and its reply, over a TCP
// connection of its own, within kCallTimeout. For an import the connection then carries the
// device's URB stream and is handed over with the reply.
//
// The call holds itself alive until it has called `done`, exactly once, on the io_context's
// thread; Cancel makes it end without calling.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/error.h"
#include "internal/usbip/usbip.h"

namespace tolvane::bridge {

inline constexpr std::chrono::seconds kCallTimeout{10};

class UsbipdCall : public std::enable_shared_from_this<UsbipdCall> {
 public:
  // `leftover`: bytes read after the reply (the start of the URB stream, if any).
  using Done = std::function<void(Error err, usbip::Message reply,
                                  boost::asio::ip::tcp::socket socket, std::string leftover)>;

  static std::shared_ptr<UsbipdCall> Start(boost::asio::io_context& io, const std::string& host,
                                           const std::string& port, std::string request, Done done);
  void Cancel();

  UsbipdCall(boost::asio::io_context& io, std::string request, Done done);

 private:
  void Begin(const std::string& host, const std::string& port);
  void Read();
  void Finish(Error err);

  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string request_;
  Done done_;
  usbip::Decoder decoder_{usbip::Side::kReplies};
  std::string buf_;
  std::string leftover_;
  bool finished_ = false;
};

}  // namespace tolvane::bridge
