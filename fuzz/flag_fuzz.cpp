// Fuzz target: the command-line option parser, with the relay's two options.
//
// The input is a command line, its arguments separated by NUL bytes. Besides not crashing:
//  - a good command line prints nothing and leaves a tail of the arguments in Args();
//  - a help request prints exactly the usage text; an error prints its one line and the usage
//    text, and the line is one of the parser's messages;
//  - ParseInt64 agrees with std::from_chars on plain decimal and "0x" forms, and what it
//    accepts prints in decimal and parses back to the same value;
//  - Quote writes a quoted, valid UTF-8 text with no raw control byte.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/reference_utf8.h"
#include "internal/flag/flag.h"

namespace {

using namespace tolvane::flag;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "flag_fuzz: oracle failed: %s\n", what);
    std::abort();
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ValidUtf8(std::string_view s) { return tolvane::fuzz::ReferenceValidUtf8(s); }

bool AllOf(std::string_view s, std::string_view digits) {
  return !s.empty() && s.find_first_not_of(digits) == std::string_view::npos;
}

void CheckInt(std::string_view text) {
  int64_t v = 0;
  const IntError err = ParseInt64(text, &v);
  if (err == IntError::kNone) {
    int64_t again = 0;
    Check(ParseInt64(std::to_string(v), &again) == IntError::kNone && again == v,
          "an accepted value prints and parses back to itself");
  }
  // A reference for the forms std::from_chars reads: [sign] digits, with no leading zero, and
  // [sign] "0x" hex digits.
  std::string_view body = text;
  const bool negative = StartsWith(body, "-");
  if (negative || StartsWith(body, "+")) body.remove_prefix(1);
  int base = 0;
  if (AllOf(body, "0123456789") && (body[0] != '0' || body.size() == 1)) {
    base = 10;
  } else if ((StartsWith(body, "0x") || StartsWith(body, "0X")) &&
             AllOf(body.substr(2), "0123456789abcdefABCDEF")) {
    base = 16;
    body.remove_prefix(2);
  }
  if (base == 0) return;
  const std::string signed_text = (negative ? "-" : "") + std::string(body);
  int64_t want = 0;
  const auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), want, base);
  if (ec == std::errc::result_out_of_range) {
    Check(err == IntError::kRange, "out-of-range values are range errors");
  } else {
    Check(ec == std::errc() && end == signed_text.data() + signed_text.size(), "reference");
    Check(err == IntError::kNone && v == want, "ParseInt64 agrees with from_chars");
  }
}

void CheckQuote(std::string_view text) {
  const std::string q = Quote(text);
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted");
  Check(ValidUtf8(q), "a quoted text is valid UTF-8");
  for (const unsigned char c : q) Check(c >= 0x20 && c != 0x7F, "no raw control byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= in.size();) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) nul = in.size();
    args.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }

  FlagSet flags("tolvane");
  std::string* addr = flags.String("addr", "0.0.0.0", "listen address");
  int64_t* port = flags.Int64("port", 8443, "listen port");
  std::string printed;
  flags.SetOutput([&printed](std::string_view s) { printed.append(s); });
  const ParseOutcome out = flags.Parse(args);
  switch (out.kind) {
    case ParseKind::kOk: {
      Check(printed.empty() && out.message.empty(), "a good command line prints nothing");
      const auto& rest = flags.Args();
      Check(rest.size() <= args.size(), "Args() is a tail of the arguments");
      for (size_t i = 0; i < rest.size(); ++i) {
        Check(rest[i] == args[args.size() - rest.size() + i], "Args() is a tail of the arguments");
      }
      Check(addr != nullptr && port != nullptr, "values");
      break;
    }
    case ParseKind::kHelp:
      Check(printed == flags.Usage(), "help prints the usage text");
      break;
    case ParseKind::kError: {
      Check(printed == out.message + "\n" + flags.Usage(), "an error prints its line and usage");
      const std::string_view m = out.message;
      Check(StartsWith(m, "flag provided but not defined: -") ||
                StartsWith(m, "invalid value \"") || StartsWith(m, "flag needs an argument: -") ||
                StartsWith(m, "bad flag syntax: "),
            "an error is one of the parser's messages");
      Check(m.find('\n') == std::string_view::npos || StartsWith(m, "bad flag syntax: ") ||
                StartsWith(m, "flag provided but not defined: -"),
            "an invalid-value line has its value quoted");
      break;
    }
  }
  Check(out.ExitStatus() == (out.kind == ParseKind::kError ? 2 : 0), "exit status");
  for (const std::string& a : args) {
    CheckInt(a);
    CheckQuote(a);
  }
  return 0;
}
