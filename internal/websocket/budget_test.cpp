/*
 * Tests how a memory limit is derived and followed. The parameterized cases build a cgroup tree on
 * disk, pass its root and the text of /proc/self/cgroup to CgroupMemoryLimit, and compare the
 * lowest limit found. The MemoryBudget tests hand the budget a source callback and a 5 ms recheck
 * period, change the source, then poll until the budget's own thread has picked the change up. The
 * last test ties the default limit to the machine the test runs on.
 */
#include "internal/websocket/budget.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::websocket {
namespace {

namespace fs = std::filesystem;

// A directory tree standing in for /sys/fs/cgroup, removed at the end.
class FakeRoot {
 public:
  FakeRoot() {
    char tmpl[] = "/tmp/tolvane-cgroup-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // string literal.
    root_ = ::mkdtemp(tmpl);
  }
  ~FakeRoot() { fs::remove_all(root_); }
  // Writes `text` into `path` below the root, making its directories.
  void Write(const std::string& path, const std::string& text) {
    // The path must be relative: joining an absolute one with operator/ would drop the root and
    // write outside the temporary tree.
    fs::path p = fs::path(root_) / path;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the text is on
    // disk before the limit is read.
    std::ofstream(p) << text << "\n";
  }
  void Dir(const std::string& path) { fs::create_directories(fs::path(root_) / path); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

struct CgroupCase {
  const char* name;
  const char* self;  // /proc/self/cgroup
  // Pairs of a path below the root and its text; a null text makes an empty directory instead of a
  // file.
  std::vector<std::pair<const char*, const char*>> files;
  uint64_t want;
};

class CgroupLimitTest : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimitTest, LowestLimitOfTheProcesssGroups) {
  const CgroupCase& c = GetParam();
  FakeRoot root;
  for (const auto& [path, text] : c.files) {
    if (text == nullptr) {
      root.Dir(path);
    } else {
      root.Write(path, text);
    }
  }
  EXPECT_EQ(CgroupMemoryLimit(c.self, root.root()), c.want);
}

// Expected when no group sets a limit, which differs from V1Unlimited, where the large number in
// the file comes back as it stands.
constexpr uint64_t kNone = UINT64_MAX;

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores. In V1, for example, the parent x holds
// 9223372036854771712 and its child y holds 5000, so 5000 is wanted.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CgroupLimitTest,
    ::testing::Values(
        CgroupCase{"V2Leaf",
                   "0::/a/b\n",
                   {{"cgroup.controllers", "cpu memory"},
                    {"a/memory.max", "max"},
                    {"a/b/memory.max", "1000"}},
                   1000},
        // A parent's lower limit binds its children.
        CgroupCase{
            "V2Ancestor",
            "0::/a/b\n",
            {{"cgroup.controllers", "memory"}, {"a/memory.max", "2000"}, {"a/b/memory.max", "max"}},
            2000},
        // Inside a cgroup namespace the process sees its own group as the root.
        CgroupCase{"V2Namespace",
                   "0::/\n",
                   {{"cgroup.controllers", "memory"}, {"memory.max", "3000"}},
                   3000},
        // A container whose mount shows only its own group under another path name.
        CgroupCase{"V2PathNotMounted",
                   "0::/docker/abc\n",
                   {{"cgroup.controllers", "memory"}, {"memory.max", "4000"}},
                   4000},
        CgroupCase{"V2NoLimit",
                   "0::/a\n",
                   {{"cgroup.controllers", "memory"}, {"a/memory.max", "max"}},
                   kNone},
        // The fixed path of the root group is not the process's group.
        CgroupCase{"V2OtherGroupsLimitIgnored",
                   "0::/mine\n",
                   {{"cgroup.controllers", "memory"},
                    {"mine/memory.max", "max"},
                    {"other/memory.max", "100"}},
                   kNone},
        CgroupCase{"V1",
                   "4:memory:/x/y\n1:cpu:/\n",
                   {{"memory/x/memory.limit_in_bytes", "9223372036854771712"},
                    {"memory/x/y/memory.limit_in_bytes", "5000"}},
                   5000},
        CgroupCase{"V1SharedHierarchy",
                   "3:cpu,memory,pids:/y\n",
                   {{"memory/y/memory.limit_in_bytes", "6000"}},
                   6000},
        CgroupCase{"V1Unlimited",
                   "4:memory:/x\n",
                   {{"memory/x/memory.limit_in_bytes", "9223372036854771712"}},
                   9223372036854771712u},
        // A hybrid host: v2 beside v1, with the memory controller on v1's side.
        CgroupCase{"Hybrid",
                   "4:memory:/x\n0::/x\n",
                   {{"unified/x", nullptr}, {"memory/x/memory.limit_in_bytes", "7000"}},
                   7000},
        CgroupCase{"BothTheLowerWins",
                   "4:memory:/x\n0::/x\n",
                   {{"unified/x/memory.max", "8000"}, {"memory/x/memory.limit_in_bytes", "9000"}},
                   8000},
        CgroupCase{"NothingMounted", "0::/a\n", {}, kNone},
        CgroupCase{
            "Garbage", "nonsense\n0:memory\n::\n", {{"cgroup.controllers", "memory"}}, kNone}),
    [](const ::testing::TestParamInfo<CgroupCase>& i) { return std::string(i.param.name); });

TEST(MemoryBudgetTest, ALimitFollowsItsSourceAndEachChangeIsTold) {
  // Atomic because the budget's thread uses them too, and declared before the budget so that they
  // are destroyed after it.
  std::atomic<size_t> source{1000};
  std::atomic<size_t> told{0};
  std::atomic<int> changes{0};
  MemoryBudget b([&] { return source.load(); }, std::chrono::milliseconds(5),
                 [&](size_t v) {
                   // Stored before the count goes up, so once the test sees a change counted, it
                   // also sees the value told.
                   told = v;
                   ++changes;
                 });
  EXPECT_EQ(b.Limit(), 1000u);
  source = 500;
  // One deadline shared by both waits; it bounds a failing run only, as each loop ends once its
  // condition holds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (b.Limit() != 500 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(b.Limit(), 500u);
  // Seeing the new limit does not show that the callback has run, so the count is awaited
  // separately.
  while (changes.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(told.load(), 500u);
  // Neither the initial 1000 nor later rechecks that find 500 again count as changes.
  EXPECT_EQ(changes.load(), 1);
  // Nothing has been added to the budget, so the whole limit is free: exactly 500 fits and 501
  // does not.
  EXPECT_TRUE(b.HasRoomFor(500));
  EXPECT_FALSE(b.HasRoomFor(501));
}

// A recheck whose source runs out of memory keeps the limit, and the budget's thread goes on
// to the next recheck.
TEST(MemoryBudgetTest, ARecheckWithoutMemoryKeepsTheLimitUntilTheNext) {
  std::atomic<size_t> source{1000};
  // Counts from 0: read 0 succeeds in the constructor, 1 throws, 2 succeeds, 3 throws.
  std::atomic<int> reads{0};
  MemoryBudget b(
      [&] {
        // Every other read after the first (the constructor's) fails.
        if (reads++ % 2 == 1) throw std::bad_alloc();
        return source.load();
      },
      std::chrono::milliseconds(5));
  EXPECT_EQ(b.Limit(), 1000u);
  source = 500;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Four reads mean that the source was called again after a failed recheck; the limit of 500 then
  // needs a successful read after the source changed.
  while ((reads.load() < 4 || b.Limit() != 500) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(reads.load(), 4);
  EXPECT_EQ(b.Limit(), 500u);
}

TEST(MemoryBudgetTest, DefaultIsAQuarterOfWhatTheProcessMayUse) {
  EXPECT_EQ(MemoryBudget::DefaultLimit(), ProcessMemoryLimit() / 4);
  // Each factor is widened before the multiplication, so the product cannot overflow a 32-bit
  // long.
  const uint64_t phys = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                        static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // A cgroup limit may lie above physical memory or be absent, yet the result must stay within
  // what the machine has.
  EXPECT_LE(ProcessMemoryLimit(), phys);
  EXPECT_GT(ProcessMemoryLimit(), 0u);
}

}  // namespace
}  // namespace tolvane::websocket
