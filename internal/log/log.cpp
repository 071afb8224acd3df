#include "internal/log/log.h"

#include "internal/base/text.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "internal/base/io.h"

namespace tolvane::log {
namespace {

// Room for the two lines that count dropped lines, beyond a queue's limit.
constexpr size_t kCountLineRoom = 256;
// The window of the ceiling on log bytes.
constexpr auto kCeilingWindow = std::chrono::seconds(1);
// How often the writer looks at the clock while the ceiling owes a count line.
constexpr auto kCeilingPoll = std::chrono::milliseconds(100);

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::atomic<Logger*> installed{nullptr};

// Writes "YYYY/MM/DD HH:MM:SS file.cpp:LINE: " for now into `buf`; returns its length. The
// local date and time change only from one second to the next: each thread keeps the text of
// the last second it logged in.
size_t FormatStamp(const char* file, int line, char* buf, size_t size) {
  thread_local time_t last_second = -1;
  thread_local char last_text[64];
  time_t now = ::time(nullptr);
  if (now != last_second) {
    struct tm tm;
    ::localtime_r(&now, &tm);
    std::snprintf(last_text, sizeof last_text, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last_second = now;
  }
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  int n = std::snprintf(buf, size, "%s %s:%d: ", last_text, base, line);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

// Hands one whole line to the installed logger, or writes it at once.
void Deliver(std::string_view line) {
  if (Logger* logger = installed.load(std::memory_order_acquire)) {
    logger->Submit(line);
    return;
  }
  std::lock_guard<std::mutex> lock(Mu());
  if (Sink()) {
    Sink()(line);
  } else {
    (void)WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace

void Logf(const char* file, int line, const char* format, ...) noexcept {
  // The time is taken when the line is begun.
  char buf[1024];
  size_t n = FormatStamp(file, line, buf, sizeof buf);
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  // Most lines fit the fixed buffer; one byte stays free for the newline.
  int len = std::vsnprintf(buf + n, sizeof buf - n - 1, format, ap);
  if (len >= 0 && n + static_cast<size_t>(len) < sizeof buf - 1) {
    n += static_cast<size_t>(len);
    if (n == 0 || buf[n - 1] != '\n') buf[n++] = '\n';
    Deliver(std::string_view(buf, n));
  } else if (len >= 0) {
    try {
      std::string out(buf, n);
      out.resize(n + static_cast<size_t>(len) + 1);
      std::vsnprintf(out.data() + n, static_cast<size_t>(len) + 1, format, again);
      out.resize(n + static_cast<size_t>(len));
      if (out.back() != '\n') out.push_back('\n');
      Deliver(out);
    } catch (...) {
      // Out of memory: the line as the fixed buffer holds it, cut.
      n = sizeof buf - 2;
      if (buf[n - 1] != '\n') buf[n++] = '\n';
      Deliver(std::string_view(buf, n));
    }
  }
  va_end(again);
  va_end(ap);
}

void SetSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(Mu());
  Sink() = std::move(sink);
}

Logger::Logger(int fd, size_t buffer_bytes, size_t bytes_per_second,
               std::function<Clock::time_point()> clock)
    : fd_(fd),
      buffer_bytes_(buffer_bytes),
      bytes_per_second_(bytes_per_second),
      clock_(std::move(clock)) {
  pending_.reserve(buffer_bytes_ + 2 * kCountLineRoom);
  try {
    writer_ = std::thread([this] { WriterLoop(); });
  } catch (const std::system_error&) {
    // No thread to be had: every line is written by its caller, as without a logger.
  }
}

Logger::~Logger() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

bool Logger::Submit(std::string_view line) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (!writer_.joinable()) {
    WriteOut(line, /*count_progress=*/false);
    return true;
  }
  if (const Clock::time_point now = Now(); !window_open_ || now - window_start_ >= kCeilingWindow) {
    NewWindowLocked(now);
  }
  if (window_bytes_ + line.size() > bytes_per_second_) {
    // The first drop of a window wakes an idle writer, which then owes the count line at the
    // window's end whether or not another line comes.
    if (over_ceiling_++ == 0) wake_.notify_one();
    return false;
  }
  window_bytes_ += line.size();
  if (dropping_ || pending_.size() + in_flight_ + line.size() > buffer_bytes_) {
    dropped_++;
    if (!dropping_) {
      dropping_ = true;
      wake_.notify_one();  // an idle writer owes the count line at once
    }
    return false;
  }
  bool was_empty = pending_.empty();
  pending_.append(line);
  queued_total_ += line.size();
  if (was_empty) wake_.notify_one();
  return true;
}

bool Logger::Flush(std::chrono::milliseconds stall) {
  if (!writer_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  CountOverCeilingLocked();  // what the ceiling dropped so far is told now
  uint64_t target = queued_total_;
  // Lines are being dropped: the count line that the writer owes belongs to what came before.
  uint64_t count_due = dropping_ ? counts_written_ + 1 : 0;
  uint64_t seen = progress_.load(std::memory_order_relaxed);
  for (;;) {
    if (count_due != 0 && counts_written_ >= count_due) {
      target = std::max(target, last_count_end_);
      count_due = 0;
    }
    if (count_due == 0 && done_total_ >= target) return true;
    if (written_.wait_for(lock, stall) == std::cv_status::timeout) {
      uint64_t now = progress_.load(std::memory_order_relaxed);
      if (now == seen) return false;
      seen = now;
    }
  }
}

void Logger::CountOverCeilingLocked() {
  if (over_ceiling_ == 0) return;
  char line[kCountLineRoom];
  size_t n = FormatStamp(__FILE__, __LINE__, line, sizeof line);
  int len = std::snprintf(line + n, sizeof line - n,
                          "[relay] %llu log lines dropped: over %zu bytes a second\n",
                          static_cast<unsigned long long>(over_ceiling_), bytes_per_second_);
  if (len > 0) n += std::min(static_cast<size_t>(len), sizeof line - n - 1);
  // The queue's memory is reserved: a writer stuck for several windows owes one count.
  if (pending_.size() + n > pending_.capacity()) return;
  const bool was_empty = pending_.empty();
  pending_.append(line, n);
  queued_total_ += n;
  over_ceiling_ = 0;
  if (was_empty) wake_.notify_one();
}

void Logger::NewWindowLocked(Clock::time_point now) {
  CountOverCeilingLocked();
  window_start_ = now;
  window_open_ = true;
  window_bytes_ = 0;
}

void Logger::WriterLoop() {
  std::string batch;
  batch.reserve(buffer_bytes_ + 2 * kCountLineRoom);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (pending_.empty() && !dropping_ && !stop_) {
      if (over_ceiling_ == 0) {
        wake_.wait(lock);
        continue;
      }
      // A count line is owed once the ceiling's window is over, whether or not lines come.
      const Clock::time_point now = Now();
      if (now - window_start_ >= kCeilingWindow) {
        NewWindowLocked(now);
        window_open_ = false;  // the next line begins the next window
        continue;
      }
      wake_.wait_for(lock,
                     std::min<Clock::duration>(kCeilingPoll, window_start_ + kCeilingWindow - now));
    }
    if (stop_) CountOverCeilingLocked();
    if (pending_.empty() && dropping_) {
      // Everything queued before the drops is written: count them, then take lines again.
      char line[kCountLineRoom];
      size_t n = FormatStamp(__FILE__, __LINE__, line, sizeof line);
      int len = std::snprintf(line + n, sizeof line - n, "[relay] %llu log lines dropped\n",
                              static_cast<unsigned long long>(dropped_));
      if (len > 0) n += std::min(static_cast<size_t>(len), sizeof line - n - 1);
      pending_.append(line, n);
      queued_total_ += n;
      last_count_end_ = queued_total_;
      counts_written_++;
      dropped_ = 0;
      dropping_ = false;
    }
    if (pending_.empty()) return;  // stopped, and nothing left to write
    batch.swap(pending_);
    in_flight_ = batch.size();
    lock.unlock();
    WriteOut(batch, /*count_progress=*/true);
    batch.clear();
    lock.lock();
    done_total_ += in_flight_;
    in_flight_ = 0;
    written_.notify_all();
  }
}

void Logger::WriteOut(std::string_view data, bool count_progress) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a descriptor someone made non-blocking
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;  // nowhere left to write these lines
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (count_progress) progress_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
}

void Install(Logger* logger) { installed.store(logger, std::memory_order_release); }

void FlushInstalled() {
  if (Logger* logger = installed.load(std::memory_order_acquire)) logger->Flush();
}

namespace {

// Characters that are valid UTF-8 but not printable text: they move the cursor, reorder what
// follows, or end a line on some terminals and viewers.
bool IsControl(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x2028 || cp == 0x2029;
}

// The note that follows a value cut short: "...(+N bytes)".
constexpr char kCutOpen[] = "...(+";
constexpr char kCutClose[] = " bytes)";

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
  out.reserve(std::min(value.size() * 4, kMaxEscapedValue) + 1);
  // Room for the text up to the cut if there is one: the note after it names at most all of
  // the value's bytes.
  const size_t note =
      sizeof kCutOpen - 1 + std::to_string(value.size()).size() + sizeof kCutClose - 1;
  const size_t room = kMaxEscapedValue > note ? kMaxEscapedValue - note : 0;
  size_t cut_in = 0, cut_out = 0;  // the last character boundary within `room`
  size_t i = 0;
  while (i < value.size()) {
    if (out.size() <= room) {
      cut_in = i;
      cut_out = out.size();
    }
    uint32_t cp = 0;
    size_t n = DecodeUtf8(value.substr(i), &cp);
    if (n == 0) {  // not part of a valid sequence
      AppendHex(static_cast<unsigned char>(value[i]), &out);
      n = 1;
    } else {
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
            for (size_t k = 0; k < n; k++) {
              AppendHex(static_cast<unsigned char>(value[i + k]), &out);
            }
          } else {
            out.append(value.substr(i, n));
          }
      }
    }
    i += n;
    if (out.size() > kMaxEscapedValue) {
      // Too long once escaped: cut at the last boundary that leaves room for the note.
      out.resize(cut_out);
      out += kCutOpen;
      out += std::to_string(value.size() - cut_in);
      out += kCutClose;
      return out;
    }
  }
  return out;
}

}  // namespace tolvane::log
