// Fuzz target: the JSON reader and writer, and the message records built on them.
//
// Any payload may be given to every decoder; none may crash. Beyond that it checks what must
// hold for every payload:
//  - the reader stores only valid UTF-8 (invalid bytes and lone surrogates become U+FFFD);
//  - a payload that is not valid JSON decodes as no record; a failed decode writes no field;
//  - a record whose fields are a subset of another's decodes to the same values whenever the
//    larger one decodes (Envelope < Register, ReleaseDevice < RequestDevice, DeviceGranted <
//    the grant with its target, DeviceDenied < the denial with its target);
//  - a decoded record, written again as the relay writes it (presence notices, error replies,
//    relayed forms), decodes to the same values, and writing those again gives the same bytes.
//    This holds exactly because decoded values are valid UTF-8: the writer's U+FFFD escape
//    only applies to invalid bytes, and every other escape resolves to the byte it replaced;
//  - a valid JSON string body decodes as a plain escape-by-escape reference decodes it;
//  - any byte string written by the writer is valid JSON made of valid UTF-8 with none of the
//    bytes the escape table removes, and reads back as the string with each byte that does not
//    begin a valid UTF-8 sequence replaced by U+FFFD (checked against a plain reference).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/protocol/messages.h"

namespace {

using namespace tolvane;
namespace p = tolvane::protocol;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: oracle failed: %s\n", what);
    std::abort();
  }
}

// `s` with every byte that does not begin a valid UTF-8 sequence (RFC 3629) replaced by
// U+FFFD. Decodes each sequence to its code point, independently of the reader's tables.
std::string Sanitized(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (b(i + k) & 0xC0) == 0x80;
      cp = cp << 6 | (b(i + k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool ValidUtf8(std::string_view s) { return Sanitized(s) == s; }

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
    return;
  }
  const int n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out->push_back(static_cast<char>(kLead[n] | cp >> (6 * (n - 1))));
  for (int k = n - 2; k >= 0; --k) out->push_back(static_cast<char>(0x80 | (cp >> (6 * k) & 0x3F)));
}

uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  for (const char c : s.substr(0, 4)) {
    v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The decoded value of a JSON string body that is known to be valid, one escape at a time:
// surrogate pairs joined, lone surrogates and invalid UTF-8 bytes as U+FFFD.
std::string ReferenceDecode(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    const size_t bs = std::min(body.find('\\', i), body.size());
    out += Sanitized(body.substr(i, bs - i));  // a backslash never splits a UTF-8 sequence
    if (bs == body.size()) break;
    const char e = body[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = Hex4(body.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && body.substr(i, 2) == "\\u" &&
            Hex4(body.substr(i + 2)) >= 0xDC00 && Hex4(body.substr(i + 2)) <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (Hex4(body.substr(i + 2)) - 0xDC00);
          i += 6;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(cp, &out);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
        break;
    }
  }
  return out;
}

// Decodes `payload` into string fields with the given keys.
template <size_t N>
Error DecodeStrings(std::string_view payload, const std::array<std::string_view, N>& keys,
                    std::array<std::string, N>* out) {
  std::array<json::Field, N> fields = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<json::Field, N>{json::Field(keys[I], &(*out)[I])...};
  }
  (std::make_index_sequence<N>{});
  return json::DecodeObject(payload, fields);
}

// Writes `v`, decodes the result with `keys`, and checks that it reads back as `expected`, that
// it is one object and one line feed, and that writing the values read gives the same bytes.
template <class T, size_t N>
void RoundTrip(const T& v, const std::array<std::string_view, N>& keys,
               const std::array<std::string, N>& expected,
               T (*rebuild)(const std::array<std::string, N>&)) {
  const std::string written = p::EncodeJSON(v);
  Check(!written.empty() && written.back() == '\n' && written.front() == '{', "written form");
  Check(written.find('\n') == written.size() - 1, "one line feed, at the end");
  std::array<std::string, N> got;
  Check(DecodeStrings(written, keys, &got).ok(), "written record decodes");
  Check(got == expected, "written record reads back as the values written");
  Check(p::EncodeJSON(rebuild(got)) == written, "writing the values read gives the same bytes");
}

void CheckRecords(std::string_view in) {
  const bool valid = json::Validate(in).ok();

  p::Envelope env;
  const bool env_ok = p::Decode(in, &env).ok();
  p::Register reg;
  const bool reg_ok = p::Decode(in, &reg).ok();
  p::RequestDevice req;
  const bool req_ok = p::Decode(in, &req).ok();
  p::ReleaseDevice rel;
  const bool rel_ok = p::Decode(in, &rel).ok();
  p::GrantWithTarget gwt;
  const bool gwt_ok = p::Decode(in, &gwt).ok();
  p::DeviceGranted grant;
  const bool grant_ok = p::Decode(in, &grant).ok();
  p::DenialWithTarget dwt;
  const bool dwt_ok = p::Decode(in, &dwt).ok();
  p::DeviceDenied denial;
  const bool denial_ok = p::Decode(in, &denial).ok();

  const bool any_ok =
      env_ok || reg_ok || req_ok || rel_ok || gwt_ok || grant_ok || dwt_ok || denial_ok;
  Check(valid || !any_ok, "invalid JSON decodes as no record");

  if (reg_ok) {
    Check(env_ok && env.Type == reg.Type, "Register implies Envelope");
    for (const std::string* s : {&reg.Type, &reg.Hash, &reg.Mode, &reg.ClientID, &reg.Name}) {
      Check(ValidUtf8(*s), "decoded strings are valid UTF-8");
    }
    RoundTrip(
        p::ClientJoined{reg.Type, reg.ClientID, reg.Mode, reg.Name},
        std::array<std::string_view, 4>{"type", "client_id", "mode", "name"},
        std::array<std::string, 4>{reg.Type, reg.ClientID, reg.Mode, reg.Name},
        +[](const std::array<std::string, 4>& f) {
          return p::ClientJoined{f[0], f[1], f[2], f[3]};
        });
    RoundTrip(
        p::ClientLeft{reg.Hash, reg.ClientID}, std::array<std::string_view, 2>{"type", "client_id"},
        std::array<std::string, 2>{reg.Hash, reg.ClientID},
        +[](const std::array<std::string, 2>& f) {
          return p::ClientLeft{f[0], f[1]};
        });
    RoundTrip(
        p::ErrorMsg{reg.Mode, reg.Name}, std::array<std::string_view, 2>{"type", "message"},
        std::array<std::string, 2>{reg.Mode, reg.Name}, +[](const std::array<std::string, 2>& f) {
          return p::ErrorMsg{f[0], f[1]};
        });
    RoundTrip(
        p::Pong{reg.Type}, std::array<std::string_view, 1>{"type"},
        std::array<std::string, 1>{reg.Type},
        +[](const std::array<std::string, 1>& f) { return p::Pong{f[0]}; });
  } else if (env_ok) {
    Check(ValidUtf8(env.Type), "decoded strings are valid UTF-8");
  }

  if (req_ok) {
    Check(rel_ok && rel.Type == req.Type && rel.TargetClient == req.TargetClient &&
              rel.BusID == req.BusID,
          "RequestDevice implies ReleaseDevice");
    // The relayed request, its from_client standing in for the sender's registered id.
    RoundTrip(
        p::RelayedRequest{req.BusID, req.Type, req.RequestID, req.TargetClient},
        std::array<std::string_view, 5>{"bus_id", "from_client", "request_id", "target_client",
                                        "type"},
        std::array<std::string, 5>{req.BusID, req.Type, req.RequestID, req.TargetClient,
                                   std::string(p::TypeRequestDevice)},
        +[](const std::array<std::string, 5>& f) {
          return p::RelayedRequest{f[0], f[1], f[2], f[3]};
        });
  }
  if (rel_ok) {
    RoundTrip(
        p::RelayedRelease{rel.BusID, rel.Type, rel.TargetClient},
        std::array<std::string_view, 4>{"bus_id", "from_client", "target_client", "type"},
        std::array<std::string, 4>{rel.BusID, rel.Type, rel.TargetClient,
                                   std::string(p::TypeReleaseDevice)},
        +[](const std::array<std::string, 4>& f) {
          return p::RelayedRelease{f[0], f[1], f[2]};
        });
  }
  if (gwt_ok) {
    Check(grant_ok && grant.Type == gwt.Type && grant.BusID == gwt.BusID &&
              grant.TunnelID == gwt.TunnelID && grant.RequestID == gwt.RequestID &&
              grant.DevID == gwt.DevID && grant.Speed == gwt.Speed,
          "the grant with its target implies DeviceGranted");
    Check(ValidUtf8(gwt.TunnelID) && ValidUtf8(gwt.TargetClient),
          "decoded strings are valid UTF-8");
  }
  if (dwt_ok) {
    Check(denial_ok && denial.Type == dwt.Type && denial.BusID == dwt.BusID &&
              denial.RequestID == dwt.RequestID && denial.Reason == dwt.Reason,
          "the denial with its target implies DeviceDenied");
    Check(ValidUtf8(dwt.Reason) && ValidUtf8(dwt.TargetClient), "decoded strings are valid UTF-8");
  }
}

// A failed decode leaves every field as it was.
void CheckNoWriteOnFailure(std::string_view in) {
  const std::string kSentinel = "\x01unset";
  constexpr uint32_t kNumSentinel = 0xDEADBEEF;
  std::string type = kSentinel, bus = kSentinel, target = kSentinel, key = kSentinel;
  uint32_t dev = kNumSentinel, speed = kNumSentinel;
  // "key" reaches the folding of U+212A onto 'k', which no record key has.
  const std::array fields{json::Field("type", &type),
                          json::Field("bus_id", &bus),
                          json::Field("dev_id", &dev),
                          json::Field("speed", &speed),
                          json::Field("target_client", &target),
                          json::Field("key", &key)};
  if (json::DecodeObject(in, fields).ok()) return;
  Check(type == kSentinel && bus == kSentinel && target == kSentinel && key == kSentinel &&
            dev == kNumSentinel && speed == kNumSentinel,
        "a failed decode writes no field");
}

// The writer on arbitrary bytes, read back by the reader.
void CheckWriter(std::string_view in) {
  std::string written;
  json::AppendObject({{"k", in}}, &written);
  Check(json::Validate(written).ok(), "written object is valid JSON");
  Check(ValidUtf8(written), "written object is valid UTF-8");
  for (const unsigned char c : written) {
    Check(c >= 0x20 && c != '<' && c != '>' && c != '&', "escaped bytes never appear raw");
  }
  Check(written.find("\xE2\x80\xA8") == std::string::npos &&
            written.find("\xE2\x80\xA9") == std::string::npos,
        "U+2028 and U+2029 never appear raw");
  const std::string expected = Sanitized(in);
  std::string got = "\x01unset";
  const std::array fields{json::Field("k", &got)};
  Check(json::DecodeObject(written, fields).ok(), "written object decodes");
  Check(got == expected, "written string reads back with invalid bytes as U+FFFD");
  // The string's body alone, through the decoder the records use.
  std::string body;
  json::AppendString(in, &body);
  std::string decoded;
  json::AppendDecodedString(std::string_view(body).substr(1, body.size() - 2), &decoded);
  Check(decoded == expected, "decoded body equals the sanitized input");
}

// The input as the body of a JSON string: when that is valid, the reader's decoding (word at a
// time, with its own UTF-8 tables) must equal the plain one.
void CheckStringBody(std::string_view in) {
  const std::string quoted = "\"" + std::string(in) + "\"";
  if (!json::Validate(quoted).ok()) return;
  std::string decoded;
  json::AppendDecodedString(in, &decoded);
  Check(decoded == ReferenceDecode(in), "a string body decodes as escape by escape");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckRecords(in);
  CheckNoWriteOnFailure(in);
  CheckWriter(in);
  CheckStringBody(in);
  return 0;
}
