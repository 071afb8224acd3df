#include "internal/log/log.h"

#include "internal/base/text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "internal/base/io.h"

namespace tolvane::log {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Formats and writes one line; may throw std::bad_alloc.
void FormatAndWrite(const char* stamp, const char* format, va_list ap) {
  std::string out(stamp);
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int len = std::vsnprintf(small, sizeof small, format, ap);
  if (len >= 0 && static_cast<size_t>(len) < sizeof small) {
    out.append(small, static_cast<size_t>(len));
  } else if (len >= 0) {
    size_t start = out.size();
    out.resize(start + static_cast<size_t>(len) + 1);
    std::vsnprintf(out.data() + start, static_cast<size_t>(len) + 1, format, ap2);
    out.resize(start + static_cast<size_t>(len));
  }
  va_end(ap2);
  if (out.back() != '\n') out.push_back('\n');

  std::lock_guard<std::mutex> lock(Mu());
  if (Sink()) {
    Sink()(out);
  } else {
    (void)WriteAll(STDERR_FILENO, out);
  }
}

}  // namespace

void Logf(const char* file, int line, const char* format, ...) noexcept {
  // The time is taken when the line is begun.
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  char stamp[256];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d %s:%d: ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base, line);

  va_list ap;
  va_start(ap, format);
  va_list fallback;
  va_copy(fallback, ap);
  try {
    FormatAndWrite(stamp, format, ap);
  } catch (...) {
    // Out of memory: the line from a fixed buffer, cut if need be, straight to standard error.
    char buf[1024];
    size_t n = std::strlen(stamp);
    std::memcpy(buf, stamp, n);
    int len = std::vsnprintf(buf + n, sizeof buf - n - 1, format, fallback);
    if (len > 0) n += std::min(static_cast<size_t>(len), sizeof buf - n - 2);
    if (buf[n - 1] != '\n') buf[n++] = '\n';
    std::lock_guard<std::mutex> lock(Mu());
    (void)WriteAll(STDERR_FILENO, std::string_view(buf, n));
  }
  va_end(fallback);
  va_end(ap);
}

void SetSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(Mu());
  Sink() = std::move(sink);
}

namespace {

// Characters that are valid UTF-8 but not printable text: they move the cursor, reorder what
// follows, or end a line on some terminals and viewers.
bool IsControl(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x2028 || cp == 0x2029;
}

void AppendHex(unsigned char c, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

}  // namespace

std::string Escape(std::string_view value) {
  std::string out;
  out.reserve(std::min(value.size(), kMaxEscapedValue) + 16);
  size_t i = 0;
  while (i < value.size()) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(value.substr(i), &cp);
    if (i + std::max<size_t>(n, 1) > kMaxEscapedValue) break;
    if (n == 0) {  // not part of a valid sequence
      AppendHex(static_cast<unsigned char>(value[i]), &out);
      i++;
      continue;
    }
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (IsControl(cp)) {
          for (size_t k = 0; k < n; k++) AppendHex(static_cast<unsigned char>(value[i + k]), &out);
        } else {
          out.append(value.substr(i, n));
        }
    }
    i += n;
  }
  if (i < value.size()) {
    out += "...(+";
    out += std::to_string(value.size() - i);
    out += " bytes)";
  }
  return out;
}

}  // namespace tolvane::log
