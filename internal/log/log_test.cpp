#include "internal/log/log.h"
#include "tests/support/log_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineFormat) {
  TOLVANE_LOG("[hub] hello %s %d", "world", 7);
  int line = __LINE__ - 1;
  ASSERT_EQ(lines_.size(), 1u);
  std::optional<tolvane::testing::LogLine> parsed = tolvane::testing::ParseLogLine(lines_[0]);
  ASSERT_TRUE(parsed) << lines_[0];
  EXPECT_EQ(parsed->file, "log_test.cpp");
  EXPECT_EQ(parsed->line, line);
  EXPECT_EQ(parsed->message, "[hub] hello world 7\n");
}

TEST_F(LogTest, NewlineAddedOnlyWhenMissing) {
  TOLVANE_LOG("ends with newline\n");
  TOLVANE_LOG("%s", "");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].ends_with(": ends with newline\n"));
  EXPECT_TRUE(lines_[1].ends_with(": \n"));
}

TEST_F(LogTest, LongMessageKeptWhole) {
  std::string big(5000, 'x');
  TOLVANE_LOG("%s", big.c_str());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with(big + "\n"));
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; i++) TOLVANE_LOG("%s", body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 1600u);
  for (const auto& l : lines_) {
    std::string body = l.substr(l.size() - 301, 300);
    EXPECT_EQ(body, std::string(300, body[0]));
  }
}

// A pipe whose read end a thread of the test drains into whole lines once Start is called.
class PipeReader {
 public:
  PipeReader() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~PipeReader() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
  }
  int write_fd() const { return write_fd_; }

  void Start() {
    reader_ = std::thread([this] {
      char buf[4096];
      std::string partial;
      for (;;) {
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
          lines_.push_back(partial.substr(0, nl + 1));
        }
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (!partial.empty()) lines_.push_back(partial);
      ended_ = true;
      cv_.notify_all();
    });
  }

  // Ends the stream once nothing writes to it any more.
  void CloseWriteEnd() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

  // Waits for a line ending with `suffix`; false when the stream ended or 30 s passed first.
  bool WaitForLineEndingWith(const std::string& suffix) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const std::string& l : lines_) {
        if (l.ends_with(suffix)) return true;
      }
      return ended_;
    }) && !ended_;
  }

  // Every line, after the stream has ended.
  std::vector<std::string> AllLines() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return lines_;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_
};

// The message of a log line, or the whole line with a failure when it is not one.
std::string MessageOf(const std::string& line) {
  std::optional<tolvane::testing::LogLine> parsed = tolvane::testing::ParseLogLine(line);
  if (!parsed) {
    ADD_FAILURE() << "not a log line: " << line;
    return line;
  }
  return std::string(parsed->message);
}

// Installs a logger for one test and takes it away again before it is destroyed.
class Installed {
 public:
  explicit Installed(Logger* logger) { Install(logger); }
  ~Installed() { Install(nullptr); }
};

TEST(LoggerTest, KeepsTheOrderInWhichThreadsLogged) {
  PipeReader pipe;
  pipe.Start();
  constexpr int kThreads = 8, kLines = 500;
  {
    Logger logger(pipe.write_fd(), 64 << 20);  // room for every line: nothing is dropped
    Installed installed(&logger);
    // Each line takes the next number under one lock, so the numbers give the order in which
    // the lines were handed to the logger.
    std::mutex order;
    int next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        std::string body(100 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; i++) {
          std::lock_guard<std::mutex> lock(order);
          TOLVANE_LOG("%d %s", next++, body.c_str());
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(logger.Flush());
  }
  pipe.CloseWriteEnd();
  std::vector<std::string> lines = pipe.AllLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (size_t i = 0; i < lines.size(); i++) {
    std::string message = MessageOf(lines[i]);
    int number = -1;
    char first = 0;
    ASSERT_EQ(std::sscanf(message.c_str(), "%d %c", &number, &first), 2) << message;
    ASSERT_EQ(number, static_cast<int>(i));
    size_t width = 100 + static_cast<size_t>(first - 'a');
    EXPECT_EQ(message, std::to_string(i) + " " + std::string(width, first) + "\n");
  }
}

TEST(LoggerTest, StuckSinkDropsLinesAndCountsThemOnceItCatchesUp) {
  PipeReader pipe;  // not read until the end: the writer is stuck in write()
  // The pipe is full before the logger starts, so that its first write blocks.
  const int flags = ::fcntl(pipe.write_fd(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.write_fd(), F_SETFL, flags | O_NONBLOCK), 0);
  size_t fillers = 0;
  while (::write(pipe.write_fd(), "filler\n", 7) == 7) fillers++;
  ASSERT_EQ(::fcntl(pipe.write_fd(), F_SETFL, flags), 0);
  constexpr int kLines = 20000;  // about 1 MB: far more than the queue holds
  Logger logger(pipe.write_fd(), 16 << 10);
  Installed installed(&logger);
  // None of these calls waits for the sink; were one to, the test would hang here.
  for (int i = 0; i < kLines; i++) TOLVANE_LOG("line %d", i);
  // The sink takes nothing, so Flush gives up.
  EXPECT_FALSE(logger.Flush(std::chrono::milliseconds(200)));

  // Once the sink reads again, Flush waits for all that was queued and for the count line that
  // closes the drops; from then on lines are taken again.
  pipe.Start();
  ASSERT_TRUE(logger.Flush());
  TOLVANE_LOG("after");
  EXPECT_TRUE(logger.Flush());

  Install(nullptr);
  pipe.CloseWriteEnd();
  std::vector<std::string> lines = pipe.AllLines();
  // The fillers, then every line either written whole and in order or counted by the count
  // line that comes where it would have been, then the line logged after the drops.
  ASSERT_GE(lines.size(), fillers + 3);
  for (size_t i = 0; i < fillers; i++) ASSERT_EQ(lines[i], "filler\n");
  int next = 0, counts = 0;
  for (size_t i = fillers; i + 1 < lines.size(); i++) {
    std::optional<tolvane::testing::LogLine> parsed = tolvane::testing::ParseLogLine(lines[i]);
    ASSERT_TRUE(parsed) << lines[i];
    unsigned long long dropped = 0;
    char tail = 0;
    if (std::sscanf(std::string(parsed->message).c_str(), "[relay] %llu log lines dropped%c",
                    &dropped, &tail) == 2) {
      EXPECT_EQ(parsed->message, "[relay] " + std::to_string(dropped) + " log lines dropped\n");
      EXPECT_EQ(parsed->file, "log.cpp");
      EXPECT_GT(dropped, 0u);
      next += static_cast<int>(dropped);
      counts++;
      continue;
    }
    ASSERT_EQ(parsed->message, "line " + std::to_string(next) + "\n") << "line " << i;
    next++;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GE(counts, 1);
  EXPECT_EQ(MessageOf(lines.back()), "after\n");
}

TEST(LoggerTest, FlushReturnsOnceEverythingQueuedIsWritten) {
  PipeReader pipe;
  pipe.Start();
  constexpr int kLines = 20000;  // several times what the pipe holds
  Logger logger(pipe.write_fd(), 16 << 20);
  for (int i = 0; i < kLines; i++) {
    ASSERT_TRUE(logger.Submit("line " + std::to_string(i) + "\n"));
  }
  ASSERT_TRUE(logger.Flush());
  // Nothing is left to write: a line still queued would now fail on the closed descriptor.
  pipe.CloseWriteEnd();
  std::vector<std::string> lines = pipe.AllLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(lines.back(), "line " + std::to_string(kLines - 1) + "\n");
}

TEST(LoggerTest, ALineLargerThanTheQueueIsCountedAtOnce) {
  PipeReader pipe;
  pipe.Start();
  {
    Logger logger(pipe.write_fd(), 1024);
    EXPECT_FALSE(logger.Submit(std::string(2000, 'x') + "\n"));
    // The writer was idle: it owes the count at once, and takes lines again after it.
    ASSERT_TRUE(pipe.WaitForLineEndingWith(" log lines dropped\n"));
    EXPECT_TRUE(logger.Submit("next\n"));
    EXPECT_TRUE(logger.Flush());
  }
  pipe.CloseWriteEnd();
  std::vector<std::string> lines = pipe.AllLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0]), "[relay] 1 log lines dropped\n");
  EXPECT_EQ(lines[1], "next\n");
}

TEST(LoggerTest, TheCeilingDropsWhatExceedsItsBytesASecondAndCountsItWhenTheSecondEnds) {
  PipeReader pipe;
  pipe.Start();
  std::atomic<std::chrono::steady_clock::rep> now{0};
  auto clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now.load()));
  };
  auto advance = [&](std::chrono::milliseconds d) {
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  };
  const std::string line99 = std::string(99, 'x') + "\n";  // 100 bytes
  {
    Logger logger(pipe.write_fd(), 1 << 20, 1000, clock);
    // A window of a second takes 1000 bytes: ten lines, then nothing.
    for (int i = 0; i < 10; i++) EXPECT_TRUE(logger.Submit(line99)) << i;
    EXPECT_FALSE(logger.Submit("y\n"));
    for (int i = 0; i < 4; i++) EXPECT_FALSE(logger.Submit(line99));
    // Still the same window: no count yet.
    advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(logger.Submit(line99));
    // The window ends with no line coming: the writer counts the drops by itself.
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(pipe.WaitForLineEndingWith(" bytes a second\n"));
    // The next line begins a new window.
    EXPECT_TRUE(logger.Submit("after 1\n"));
    for (int i = 0; i < 9; i++) EXPECT_TRUE(logger.Submit(line99));
    EXPECT_FALSE(logger.Submit(line99));
    // A line after the window's end is written after the count of its drops.
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(logger.Submit("after 2\n"));
    EXPECT_TRUE(logger.Flush());
    EXPECT_FALSE(logger.Submit(std::string(1001, 'z')));  // larger than a window: counted
  }  // the destructor writes the count it still owes
  pipe.CloseWriteEnd();
  std::vector<std::string> lines = pipe.AllLines();
  std::vector<std::string> want(10, line99);
  want.push_back("[relay] 6 log lines dropped: over 1000 bytes a second\n");
  want.push_back("after 1\n");
  want.insert(want.end(), 9, line99);
  want.push_back("[relay] 1 log lines dropped: over 1000 bytes a second\n");
  want.push_back("after 2\n");
  want.push_back("[relay] 1 log lines dropped: over 1000 bytes a second\n");
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i].starts_with("[relay]")) {
      EXPECT_EQ(MessageOf(lines[i]), want[i]) << i;
    } else {
      EXPECT_EQ(lines[i], want[i]) << i;
    }
  }
}

TEST(EscapeTest, EveryByteThatIsNotPrintableText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain id", "plain id"},
      {"a\nb", "a\\nb"},
      {"t\tr\r", "t\\tr\\r"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      // Printable non-ASCII text stays, from two to four bytes.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      // C1 controls: U+0080, U+009B (CSI), U+009D (OSC), U+009F; U+00A0 is text.
      {"\xc2\x80\xc2\x9b"
       "31m\xc2\x9d\xc2\x9f\xc2\xa0",
       "\\xc2\\x80\\xc2\\x9b31m\\xc2\\x9d\\xc2\\x9f\xc2\xa0"},
      // Bidirectional controls, and the line and paragraph separators.
      {"\xd8\x9c|\xe2\x80\x8e|\xe2\x80\x8f|\xe2\x80\xaa|\xe2\x80\xae|\xe2\x81\xa6|\xe2\x81\xa9",
       "\\xd8\\x9c|\\xe2\\x80\\x8e|\\xe2\\x80\\x8f|\\xe2\\x80\\xaa|\\xe2\\x80\\xae|\\xe2\\x81\\xa6|"
       "\\xe2\\x81\\xa9"},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "a\\xe2\\x80\\xa8z\\xe2\\x80\\xa9"},
      // Neighbours of those ranges are text.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},
      // Bytes outside any valid sequence: a lone C1 byte, a cut, overlong and surrogate forms.
      {"\x9b[2J", "\\x9b[2J"},
      {"\xff\xc3", "\\xff\\xc3"},
      {"\xc1\x9b", "\\xc1\\x9b"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(EscapeTest, LongValuesAreCutAfterEscapingAtACharacterBoundary) {
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  const std::string a(240, 'a');
  struct Case {
    std::string name, in, want;
  };
  // The cut leaves room for the note: 256 bytes less "...(+", " bytes)" and as many digits as
  // the value's length has (241 bytes for a value of 100 to 999 bytes).
  const Case cases[] = {
      {"256 bytes whole", std::string(256, 'x'), std::string(256, 'x')},
      {"257 bytes", std::string(257, 'x'), std::string(241, 'x') + "...(+16 bytes)"},
      {"1 MiB", std::string(1 << 20, 'x'), std::string(237, 'x') + "...(+1048339 bytes)"},
      // What counts is the escaped text: 64 invalid bytes make 256 bytes, 65 are cut.
      {"escaped to 256 bytes", std::string(64, '\xff'), times("\\xff", 64)},
      {"escaped to 260 bytes", std::string(65, '\xff'), times("\\xff", 60) + "...(+5 bytes)"},
      // 255 bytes of U+2028 would escape to 1020 bytes.
      {"line separators", times("\xe2\x80\xa8", 85),
       times("\\xe2\\x80\\xa8", 20) + "...(+195 bytes)"},
      {"line feeds", std::string(300, '\n'), times("\\n", 120) + "...(+180 bytes)"},
      // Neither a character nor an escape is ever split: what does not fit whole is left out.
      {"character across the cut", a + "\xc3\xa9" + std::string(20, 'b'), a + "...(+22 bytes)"},
      {"character ending at the cut", a.substr(1) + "\xc3\xa9" + std::string(20, 'b'),
       a.substr(1) + "\xc3\xa9...(+20 bytes)"},
      {"escape across the cut", a + "\x01" + std::string(20, 'b'), a + "...(+21 bytes)"},
      {"escaped character across the cut", a.substr(2) + "\xe2\x80\xa8" + std::string(20, 'b'),
       a.substr(2) + "...(+23 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.name;

  // Whatever the value, at most 256 bytes are written, and what is written is the escaped
  // value's beginning, up to a whole character's escape.
  const std::string pieces[] = {"x", "\n", "\xe2\x80\xa8", "\xc3\xa9", "\xff", "\\", "\x01"};
  for (const std::string& piece : pieces) {
    for (int n = 1; n <= 600; n++) {
      const std::string value = times(piece, n);
      const std::string got = Escape(value);
      ASSERT_LE(got.size(), kMaxEscapedValue) << piece << " x " << n;
      const std::string whole = Escape(piece);
      const size_t note = got.find("...(+");
      const std::string text = got.substr(0, note);
      ASSERT_EQ(text.size() % whole.size(), 0u) << piece << " x " << n;
      ASSERT_EQ(text, times(whole, static_cast<int>(text.size() / whole.size())));
      if (note != std::string::npos) {
        const size_t kept = text.size() / whole.size() * piece.size();
        EXPECT_EQ(got.substr(note), "...(+" + std::to_string(value.size() - kept) + " bytes)");
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::log
