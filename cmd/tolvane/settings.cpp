/*
 * Builds the process settings in two layers: the command line is parsed first, then environment
 * values are laid over its result. ReadSettings drives this, and a parse that does not end in kOk
 * returns before the environment is consulted. The two scanners write through their pointer only
 * on success, so a bad environment value leaves standing whatever the earlier layer chose. The
 * arguments left after the options travel in the outcome, and DescribeIgnored turns them into text
 * for the log.
 */
#include "cmd/tolvane/settings.h"

#include <cstdint>
#include <utility>

#include "internal/flag/flag.h"
#include "internal/log/log.h"

namespace tolvane::cmd {
namespace {

// What a character means ahead of the number: kNone ends the blanks, kSkip is stepped over, and
// kLineBreak makes the whole value bad.
enum class Blank { kNone, kSkip, kLineBreak };

// Classifies the character at the start of `s` (not empty) and sets `*len` to its length.
Blank ClassifyBlank(std::string_view s, size_t* len) {
  // Past the end this gives 0, which matches no case and no continuation byte, so a sequence cut
  // short is kNone. The cast keeps bytes from 0x80 up from comparing as negative where char is
  // signed.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  *len = 1;
  // With kNone, `*len` may be longer than what is left of `s`; the caller uses it only after
  // kSkip, when every byte counted has been matched.
  switch (at(0)) {
    case ' ':
    case '\t':
      return Blank::kSkip;
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return Blank::kLineBreak;
    case 0xC2:  // U+0085 next line, U+00A0 no-break space
      *len = 2;
      if (at(1) == 0x85) return Blank::kLineBreak;
      if (at(1) == 0xA0) return Blank::kSkip;
      return Blank::kNone;
    case 0xE1:  // U+1680 ogham space mark
      *len = 3;
      return at(1) == 0x9A && at(2) == 0x80 ? Blank::kSkip : Blank::kNone;
    case 0xE2:
      *len = 3;
      if (at(1) == 0x80) {
        if (at(2) >= 0x80 && at(2) <= 0x8A) return Blank::kSkip;       // U+2000..U+200A
        if (at(2) == 0xA8 || at(2) == 0xA9) return Blank::kLineBreak;  // U+2028, U+2029
        if (at(2) == 0xAF) return Blank::kSkip;                        // U+202F
      }
      if (at(1) == 0x81 && at(2) == 0x9F) return Blank::kSkip;  // U+205F
      return Blank::kNone;
    case 0xE3:  // U+3000 ideographic space
      *len = 3;
      return at(1) == 0x80 && at(2) == 0x80 ? Blank::kSkip : Blank::kNone;
    default:
      return Blank::kNone;
  }
}

}  // namespace

std::string Settings::ListenAddr() const { return addr + ":" + std::to_string(port); }

bool ScanRelayPort(std::string_view value, int64_t* port) {
  while (!value.empty()) {
    size_t len = 0;
    Blank blank = ClassifyBlank(value, &len);
    if (blank == Blank::kLineBreak) return false;
    if (blank == Blank::kNone) break;
    value.remove_prefix(len);
  }
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  // A negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  size_t digits = 0;
  bool fits = true;
  for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
    uint64_t d = static_cast<uint64_t>(value[digits] - '0');
    // Tests magnitude * 10 + d > limit without overflowing. For a positive value with magnitude
    // 922337203685477580, d = 7 gives a bound of 922337203685477580 and fits; d = 8 gives
    // 922337203685477579 and does not.
    if (magnitude > (limit - d) / 10) fits = false;  // keep going: all the digits are taken
    if (fits) magnitude = magnitude * 10 + d;
  }
  if (digits == 0 || !fits) return false;
  *port = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ScanSize(std::string_view value, uint64_t* bytes) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    // Leaves room for a digit of 9 whatever the next digit is, so the step below cannot wrap.
    if (n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  if (i == 0) return false;
  int shift = 0;
  // A suffix counts only as the very last character: "64M" gets here with one character left,
  // while "64MiB" has three left and is refused below.
  if (i + 1 == value.size()) {
    switch (value[i]) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        return false;
    }
  } else if (i != value.size()) {
    return false;
  }
  // The shift must lose no bits: for G the largest count is 2^34 - 1, so 17179869183G passes and
  // 17179869184G does not.
  if (n == 0 || n > (UINT64_MAX >> shift)) return false;
  *bytes = n << shift;
  return true;
}

std::string DescribeIgnored(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    // An empty argument is written as "", so `out` is empty only before the first argument.
    if (!out.empty()) out.push_back(' ');
    std::string escaped = log::Escape(arg);
    if (!arg.empty() && escaped.find_first_of(" \"") == std::string::npos) {
      out += escaped;
      continue;
    }
    out.push_back('"');
    for (char c : escaped) {
      if (c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

SettingsOutcome ReadSettings(const std::vector<std::string>& argv, const Getenv& getenv,
                             std::function<void(std::string_view)> output) {
  SettingsOutcome outcome;
  flag::FlagSet flags(argv.empty() ? std::string() : argv[0]);
  if (output) flags.SetOutput(std::move(output));
  int64_t* port = flags.Int64("port", outcome.settings.port, "listen port");
  std::string* addr = flags.String("addr", outcome.settings.addr, "listen address");
  std::string* metrics_addr = flags.String("metrics-addr", outcome.settings.metrics_addr,
                                           "metrics listen address (host:port; empty = off)");
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  flag::ParseOutcome parsed = flags.Parse(args);
  // The settings still hold their defaults here; the caller must look at `run` before using them.
  if (parsed.kind != flag::ParseKind::kOk) {
    outcome.run = false;
    outcome.exit_status = parsed.ExitStatus();
    return outcome;
  }
  outcome.settings.port = *port;
  outcome.settings.addr = *addr;
  outcome.settings.metrics_addr = *metrics_addr;
  outcome.ignored = flags.Args();

  // The scan's result is dropped on purpose: with "-port 7000" and RELAY_PORT=abc the port stays
  // 7000.
  if (const char* v = getenv("RELAY_PORT"); v != nullptr && *v != '\0') {
    ScanRelayPort(v, &outcome.settings.port);
  }
  if (const char* v = getenv("RELAY_ADDR"); v != nullptr && *v != '\0') {
    outcome.settings.addr = v;
  }
  if (const char* v = getenv("RELAY_METRICS_ADDR"); v != nullptr && *v != '\0') {
    outcome.settings.metrics_addr = v;
  }
  if (const char* v = getenv("RELAY_MEMORY_BUDGET"); v != nullptr && *v != '\0') {
    ScanSize(v, &outcome.settings.memory_budget);
  }
  return outcome;
}

}  // namespace tolvane::cmd
