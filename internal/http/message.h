// The HTTP message types shared by the connections (server), the request parser (parse) and
// the layers that handle requests (the WebSocket handshake): header fields, the parsed request,
// the reply writer interface, and status texts.
//
// A Request as the server hands it to a handler refers to the bytes of its request head, which
// stay in the connection's read buffer while the handler runs (method, target, query, host and
// header fields are views into them); so a Request and its Header are valid only until the
// handler returns, or until it hijacks the connection, whichever comes first. Fields added to a
// Header with Add or Set are copied and owned by it, and a copied Header owns all its bytes.
//
// Plain values: one thread at a time per object; the free functions from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace tolvane::http {

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// An ordered list of header fields; names compared without regard to ASCII case; repeated
// fields kept in order. Names are kept (and written) exactly as given.
class Header {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  Header() = default;
  Header(const Header& other) { *this = other; }
  Header& operator=(const Header& other);
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  // Appends a field; its bytes are copied.
  void Add(std::string_view name, std::string_view value);
  // Appends a field that refers to bytes the caller keeps alive as long as this Header (how the
  // parser files the fields of a request head without copying them).
  void AddView(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
  // Room for `n` fields in all, allocated at once.
  void Reserve(size_t n) { fields_.reserve(n); }
  // Replaces all fields of that name with one field, at the place of the first of them.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, "" if none.
  std::string_view Get(std::string_view name) const;
  // All values in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The number of fields of that name.
  size_t Count(std::string_view name) const;
  // True when some field of that name holds `token` in its comma-separated list (blanks
  // around tokens ignored, token compared without regard to ASCII case).
  bool HasToken(std::string_view name, std::string_view token) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  // A copy of `name` + `value` in one block owned by this Header.
  Field Own(std::string_view name, std::string_view value);

  std::vector<Field> fields_;
  std::vector<std::unique_ptr<char[]>> owned_;  // the bytes of fields added by copy
};

struct Request {
  std::string_view method;     // "GET"
  std::string_view target;     // request-target as sent, e.g. "/ws?x=1"
  std::string path;            // decoded path part of target
  std::string_view raw_query;  // after '?', without it
  int proto_major = 1, proto_minor = 1;
  Header header;          // the Host field stays in here too
  std::string_view host;  // value of Host (or the authority of an absolute-form target)
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Reply headers; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  // Sets the status, once; later calls are ignored. A code outside 100..999 becomes 500.
  virtual void WriteHeader(int status) = 0;
  // Appends to the reply body (sent when the handler returns); implies WriteHeader(200).
  virtual void Write(std::string_view body) = 0;
  // Takes the connection out of the HTTP layer: on success *fd owns the socket and *buffered
  // holds the bytes the layer has already read beyond this request's head (empty if none).
  // The layer then never touches the socket again and sends no reply, and gives back its read
  // buffer, which holds the request head: the Request must not be read after a successful
  // Hijack. The socket is handed over in non-blocking mode, TCP_NODELAY on, already taken out
  // of the event loop that served it and with every time limit the layer set cancelled, so
  // that the new owner can register it on the current loop. Fails (with a text) if the reply
  // was already started or the connection was hijacked.
  virtual Error Hijack(UniqueFd* fd, std::string* buffered) = 0;
};

// Writes a plain-text reply: headers "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", status `status`, body `text` + "\n".
void PlainTextError(ResponseWriter& w, std::string_view text, int status);

// The standard reason phrase of a status code ("Bad Request", "Method Not Allowed",
// "Forbidden", ...); "" for a code without one.
std::string_view StatusText(int status);

}  // namespace tolvane::http
