#include "internal/sync/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tolvane::sync {
namespace {

using namespace std::chrono_literals;

// While a writer waits, a new reader must not get the lock, even though other readers hold it.
TEST(RWMutexTest, WaitingWriterHoldsBackNewReaders) {
  RWMutex mu;
  mu.lock_shared();  // an existing reader
  std::atomic<bool> writer_waiting{false}, writer_done{false};
  std::thread writer([&] {
    writer_waiting = true;
    mu.lock();
    writer_done = true;
    mu.unlock();
  });
  while (!writer_waiting) std::this_thread::yield();
  // The writer is queued once try_lock_shared starts failing; give it generous time to block.
  auto give_up = std::chrono::steady_clock::now() + 30s;
  bool reader_blocked = false;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!mu.try_lock_shared()) {
      reader_blocked = true;
      break;
    }
    mu.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_TRUE(reader_blocked) << "a new reader overtook a waiting writer";
  EXPECT_FALSE(writer_done);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_done);
}

// A steady stream of overlapping readers never leaves the lock free, yet the writer gets in.
TEST(RWMutexTest, WriterNotStarvedByReaderStream) {
  RWMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock<RWMutex> lock(mu);
        reads++;
        std::this_thread::sleep_for(100us);
      }
    });
  }
  while (reads < 100) std::this_thread::yield();
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  std::thread writer([&] {
    std::unique_lock<RWMutex> lock(mu);
    std::lock_guard<std::mutex> g(m);
    got = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(m);
    EXPECT_TRUE(cv.wait_for(g, 60s, [&] { return got; })) << "writer starved";
  }
  stop = true;
  writer.join();
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace tolvane::sync
