#include "internal/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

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

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void Logf(const char* file, int line, const char* format, ...) {
  // The time is taken when the line is begun.
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;

  std::string out;
  char head[64];
  int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(head, static_cast<size_t>(n));
  out.append(base);
  n = std::snprintf(head, sizeof head, ":%d: ", line);
  out.append(head, static_cast<size_t>(n));

  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int len = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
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
    WriteAll(STDERR_FILENO, out.data(), out.size());
  }
}

void SetSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(Mu());
  Sink() = std::move(sink);
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4; 1 for an ASCII byte), or
// 0 if none begins there.
size_t Utf8Length(std::string_view s, char32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

// Characters that are valid UTF-8 but not printable text: they move the cursor, reorder what
// follows, or end a line on some terminals and viewers.
bool IsControl(char32_t cp) {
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
    char32_t cp = 0;
    size_t n = Utf8Length(value.substr(i), &cp);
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
