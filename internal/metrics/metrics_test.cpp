#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <string>
#include <thread>
#include <vector>

namespace tolvane::metrics {
namespace {

const Counter kHits("test_hits_total", "kind=\"a\"", "Hits by kind.");
const Counter kHitsB("test_hits_total", "kind=\"b\"", "Hits by kind.");
const Gauge kLevel("test_level", "", "A level.");
const Counter kRare("test_rare_total", "code=\"1\"", "Rare.", {.hide_zero = true});

// Counts made by threads, ended or alive, all show; ups on one thread and downs on another
// cancel out.
TEST(MetricsTest, SumsEveryThreadIncludingEndedOnes) {
  const uint64_t hits = kHits.Value();
  const int64_t level = kLevel.Value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) kHits.Add();
      kLevel.Add(5);
    });
  }
  for (auto& t : threads) t.join();
  std::thread([] { kLevel.Add(-40); }).join();
  EXPECT_EQ(kHits.Value(), hits + 80000);
  EXPECT_EQ(kLevel.Value(), level);
}

// A scrape while other threads count sees a figure between the counts before and after.
TEST(MetricsTest, ScrapeWhileCounting) {
  const uint64_t before = kHitsB.Value();
  std::thread counter([] {
    for (int i = 0; i < 200000; ++i) kHitsB.Add();
  });
  uint64_t last = before;
  for (int i = 0; i < 20; ++i) {
    uint64_t v = kHitsB.Value();
    EXPECT_GE(v, last);
    last = v;
    (void)Render();
  }
  counter.join();
  EXPECT_EQ(kHitsB.Value(), before + 200000);
}

TEST(MetricsTest, RenderGroupsSeriesByName) {
  // A second definition of the same series is the same series.
  static const Counter again("test_hits_total", "kind=\"a\"", "Hits by kind.");
  const uint64_t a = kHits.Value();
  again.Add(2);
  EXPECT_EQ(kHits.Value(), a + 2);

  AddGaugeFunc("test_func", "", "A figure read at scrape time.", [] { return 1.5; });
  std::string text = Render();
  const std::string head = "# HELP test_hits_total Hits by kind.\n# TYPE test_hits_total counter\n";
  size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("# HELP test_hits_total", at + 1), std::string::npos);
  std::string series = "test_hits_total{kind=\"a\"} " + std::to_string(kHits.Value()) + "\n";
  EXPECT_EQ(text.find(series), at + head.size()) << text;
  EXPECT_NE(text.find("test_hits_total{kind=\"b\"} "), std::string::npos);
  EXPECT_NE(text.find("# TYPE test_level gauge\ntest_level "), std::string::npos);
  EXPECT_NE(text.find("# TYPE test_func gauge\ntest_func 1.5\n"), std::string::npos);
  // A hidden series shows only once it counted.
  EXPECT_EQ(text.find("test_rare_total{"), std::string::npos);
  kRare.Add();
  EXPECT_NE(Render().find("test_rare_total{code=\"1\"} 1\n"), std::string::npos);
  for (const char* name :
       {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
        "process_max_fds ", "process_start_time_seconds ", "process_threads "}) {
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name;
  }
  EXPECT_EQ(text.back(), '\n');
}

// The figure of process_open_fds in a scrape.
double OpenFdsInScrape() {
  const std::string text = Render();
  const std::string key = "\nprocess_open_fds ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size()));
}

// OpenFds counts the descriptors the process has open. While a sampler runs, a scrape writes
// the figures of its latest reading, not what /proc says now; without one, it reads /proc.
TEST(MetricsTest, ProcessFiguresComeFromTheSamplerWhileOneRuns) {
  const size_t before = OpenFds();
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) fds.push_back(::dup(2));
  EXPECT_EQ(OpenFds(), before + 10);
  {
    std::unique_ptr<ProcessSampler> sampler;
    ASSERT_TRUE(ProcessSampler::Start(std::chrono::hours(1), &sampler).ok());
    const double sampled = OpenFdsInScrape();
    EXPECT_GE(sampled, static_cast<double>(before + 10));
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(OpenFdsInScrape(), sampled);  // the reading of Start, an hour from the next
  }
  EXPECT_EQ(OpenFdsInScrape(), static_cast<double>(before));
}

}  // namespace
}  // namespace tolvane::metrics
