// The process-wide logger.
//
// Every line reads "YYYY/MM/DD HH:MM:SS file.cpp:123: message\n": local date and time taken
// when the line is begun, the base name of the source file of the logging statement and its
// line, then the message, with a newline added unless the message ends with one. There is no
// level and no prefix. Each line is formatted whole by the thread that logs it.
//
// Where the line goes:
//   - to the Logger that main installed (Install): the line is copied into the logger's bounded
//     queue and the caller goes on; the logger's own thread writes the queue to its descriptor
//     in the order the lines were queued. The caller never waits for the descriptor.
//   - with no logger installed (tests, and the moments before main installs one): written
//     whole to standard error, or to the sink a test set, under one lock, by the caller.
//
// Any thread may log at any time.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane::log {

// Writes one line; use TOLVANE_LOG, which passes the call site. printf-style format. Never
// throws: when memory runs out the line is formatted in a fixed buffer instead (cut at 1 KiB).
void Logf(const char* file, int line, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// Routes whole lines to `sink` instead of standard error while no Logger is installed; an
// empty function restores standard error. For tests. The sink is called under the logger's
// lock, one call per line.
void SetSink(std::function<void(std::string_view line)> sink);

// A writer thread of its own with a bounded queue in front of one descriptor.
//
// Lines are queued whole, in the order Submit is called, and written in that order. Submit
// copies the line and returns; it never waits for the descriptor, only (briefly) for the
// queue's lock. When a line does not fit in the queue (the bytes queued and being written
// would exceed `buffer_bytes`), it is dropped and counted, and every later line is dropped as
// well until the writer has written all that it holds; then the writer writes one line of its
// own, "[relay] N log lines dropped", and lines are queued again.
//
// A ceiling backs every line: at most `bytes_per_second` bytes of lines are taken in one
// window of a second (a window begins with the first line after the last one ended). Lines
// beyond it are dropped and counted, and once the window is over (by the clock, whether or not
// another line comes) one line says how many: "[relay] N log lines dropped: over B bytes a
// second". Count lines themselves are not held to the ceiling.
//
// The Logger's owner (main) builds it before the threads that log and keeps it until the
// process ends; the destructor writes what is queued and joins the writer, so it waits for the
// descriptor. Submit and Flush may be called from any thread.
class Logger {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kDefaultBufferBytes = size_t{1} << 20;
  static constexpr std::chrono::milliseconds kDefaultFlushStall{10000};
  // The ceiling: some 30,000 ordinary lines a second, as many as 10,000 clients coming and
  // going (registration, read error and departure lines) write.
  static constexpr size_t kDefaultBytesPerSecond = size_t{4} << 20;

  // Writes to `fd`, which it does not own or close. The queue's memory is reserved here, so
  // that Submit never allocates. Should no thread be had, each caller writes its own line (and
  // the ceiling does not apply). `clock` times the ceiling's windows (the steady clock when
  // empty); the writer looks at it at least every 100 ms while a count is owed.
  explicit Logger(int fd = STDERR_FILENO, size_t buffer_bytes = kDefaultBufferBytes,
                  size_t bytes_per_second = kDefaultBytesPerSecond,
                  std::function<Clock::time_point()> clock = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Queues one whole line (its newline included). False when it was dropped.
  bool Submit(std::string_view line) noexcept;

  // Waits until every line queued before the call has been written, and the lines counting
  // lines dropped before the call, if any. Gives up, returning false, when the descriptor has
  // taken no byte for `stall`; true once all of it is written.
  bool Flush(std::chrono::milliseconds stall = kDefaultFlushStall);

 private:
  void WriterLoop();
  // Writes all of `data`, waiting for the descriptor; gives up on an error other than EINTR
  // and EAGAIN. The writer thread counts every byte taken in progress_ (count_progress).
  void WriteOut(std::string_view data, bool count_progress);
  Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }
  // Queues the line counting what the ceiling dropped, if it dropped anything. Under mu_.
  void CountOverCeilingLocked();
  // Starts a new window of the ceiling at `now`, after counting what the last one dropped.
  void NewWindowLocked(Clock::time_point now);

  const int fd_;
  const size_t buffer_bytes_;
  const size_t bytes_per_second_;
  const std::function<Clock::time_point()> clock_;

  std::mutex mu_;
  std::condition_variable wake_;     // the writer waits here for lines or the stop
  std::condition_variable written_;  // Flush waits here for the writer
  std::string pending_;              // queued lines, not yet taken by the writer
  size_t in_flight_ = 0;             // bytes the writer has taken and not finished
  bool dropping_ = false;            // lines are dropped until the writer has caught up
  uint64_t dropped_ = 0;             // lines dropped since the last count line
  uint64_t queued_total_ = 0;        // bytes ever queued
  uint64_t done_total_ = 0;          // bytes ever finished (written, or given up on)
  uint64_t counts_written_ = 0;      // count lines queued so far
  uint64_t last_count_end_ = 0;      // queued_total_ just after the latest count line
  Clock::time_point window_start_;   // the ceiling's window, begun by its first line
  bool window_open_ = false;
  size_t window_bytes_ = 0;            // taken in it
  uint64_t over_ceiling_ = 0;          // lines dropped in it
  std::atomic<uint64_t> progress_{0};  // bytes the descriptor has taken; no lock needed
  bool stop_ = false;
  std::thread writer_;  // last: started once everything above is built
};

// Makes `logger` the destination of every line logged from now on; nullptr goes back to
// writing synchronously. The logger must outlive every thread that may still log through it.
void Install(Logger* logger);

// Flushes the installed logger, if any (Logger::Flush with its default stall). For every way
// out of the process after the logger was installed.
void FlushInstalled();

// The most bytes that Escape writes for one client value, a note of a cut included.
inline constexpr size_t kMaxEscapedValue = 256;

// Makes a value that a client controls safe and short enough to put in a log line. Backslash
// becomes "\\", line feed "\n", tab "\t", carriage return "\r"; every other byte that is not
// printable text becomes "\xHH" (lowercase hex), each byte of a character on its own: C0 controls
// and DEL, the C1 controls U+0080-U+009F, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), the line and paragraph separators U+2028 and U+2029, and
// every byte that is not part of a valid UTF-8 sequence. All other characters stay as they are.
// The escaped text is cut when it would exceed kMaxEscapedValue bytes: it ends after the last
// character whose escape fits whole, followed by "...(+N bytes)", N being the bytes of the value
// left out, so that the whole is at most kMaxEscapedValue bytes. Only about as many bytes of
// the value as are shown are looked at.
std::string Escape(std::string_view value);

}  // namespace tolvane::log

#define TOLVANE_LOG(...) ::tolvane::log::Logf(__FILE__, __LINE__, __VA_ARGS__)
