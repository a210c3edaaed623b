#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "core/SystemStats.h"

namespace orv {

namespace {

// Sets TZ for the scope of a test and restores the previous zone.
class TTimeZone {
 public:
  explicit TTimeZone(const char* Zone) {
    if (const char* Old = std::getenv("TZ")) FOld = Old, FHadOld = true;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~TTimeZone() {
    if (FHadOld) {
      setenv("TZ", FOld.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string FOld;
  bool FHadOld = false;
};

bool IsMountPoint(const std::string& Path) {
  std::ifstream In("/proc/self/mountinfo");
  std::string Id, Parent, Device, Root, MountPoint, Rest;
  while (In >> Id >> Parent >> Device >> Root >> MountPoint) {
    if (MountPoint == Path) return true;
    std::getline(In, Rest);
  }
  return false;
}

}  // namespace

// Runs first in its program: nothing has marked the service start yet.
TEST(SystemStats, UptimeCountsFromProcessStartUntilServiceStartIsMarked) {
  EXPECT_EQ(ServiceStartTimeUtc(), TDateTime{});
  EXPECT_EQ(GetServiceStartUtc(), GetProcessStartUtc());
  const auto SinceProcessStart = std::chrono::system_clock::now() - GetProcessStartUtc();
  EXPECT_GE(SinceProcessStart, std::chrono::seconds(0));
  EXPECT_NEAR(GetServiceUptimeSeconds(),
              std::chrono::duration_cast<std::chrono::seconds>(SinceProcessStart).count(), 1);

  MarkServiceStart();
  EXPECT_NE(ServiceStartTimeUtc(), TDateTime{});
  EXPECT_EQ(GetServiceStartUtc(), ServiceStartTimeUtc());
  EXPECT_GE(GetServiceStartUtc(), GetProcessStartUtc());
  EXPECT_EQ(GetServiceUptimeSeconds(), 0);
  EXPECT_EQ(ServiceStartTimeUtc().time_since_epoch() % std::chrono::milliseconds(1),
            TDateTime::duration(0))
      << "recorded to the millisecond";
}

TEST(SystemStats, StatsTimestampIsUtcWithoutZone) {
  EXPECT_EQ(FormatStatsTimestamp(TDateTime{}), "");
  TTimeZone Zone("EST5EDT");
  const TDateTime Time =
      std::chrono::system_clock::from_time_t(1706709909);  // 2024-01-31 14:05:09 UTC
  EXPECT_EQ(FormatStatsTimestamp(Time), "2024-01-31T14:05:09");
}

TEST(SystemStats, UtcOffsetIsWholeMinutesRoundedHalfToEven) {
  const struct {
    const char* Zone;
    int Minutes;
  } Cases[] = {
      {"UTC0", 0},        {"IST-5:30", 330}, {"NST3:30", -210},
      {"XXX-0:00:30", 0},  // +0.5 min rounds to the even 0
      {"XXX-0:01:30", 2},  // +1.5 min rounds to the even 2
      {"XXX-0:02:31", 3}, {"XXX0:00:30", 0}, {"XXX0:01:30", -2},
  };
  for (const auto& Case : Cases) {
    TTimeZone Zone(Case.Zone);
    EXPECT_EQ(GetUtcOffsetMinutes(), Case.Minutes) << Case.Zone;
  }
}

TEST(SystemStats, MemoryFiguresOnThisMachine) {
  const auto Stats = nlohmann::json::parse(MemoryStatsJson());
  const auto& Process = Stats.at("process");
  EXPECT_GT(Process.at("working_set").get<int64_t>(), 0);
  EXPECT_GE(Process.at("peak_working_set").get<int64_t>(),
            Process.at("working_set").get<int64_t>());
  EXPECT_GT(Process.at("private_bytes").get<int64_t>(), 0);
  EXPECT_GE(Process.at("peak_private_bytes").get<int64_t>(),
            Process.at("private_bytes").get<int64_t>());
  {
    const int64_t Before = nlohmann::json::parse(ProcessMemoryJson()).at("handle_count");
    EXPECT_GE(Before, 3) << "standard input, output and error";
    const int Extra = dup(1);
    EXPECT_EQ(nlohmann::json::parse(ProcessMemoryJson()).at("handle_count"), Before + 1);
    close(Extra);
  }

  const auto& Host = Stats.at("host");
  EXPECT_GT(Host.at("total_physical").get<int64_t>(), 0);
  EXPECT_LE(Host.at("avail_physical").get<int64_t>(), Host.at("total_physical").get<int64_t>());
  EXPECT_GE(Host.at("load_percent").get<int64_t>(), 0);
  EXPECT_LE(Host.at("load_percent").get<int64_t>(), 100);
  EXPECT_GT(Host.at("total_commit").get<int64_t>(), 0);

  const auto& Heap = Stats.at("heap");
  const std::vector<std::string> HeapKeys = {"small_blocks", "small_bytes",  "medium_blocks",
                                             "medium_bytes", "large_blocks", "large_bytes",
                                             "total_bytes"};
  std::vector<std::string> Keys;
  for (const auto& [Key, Value] : Heap.items()) Keys.push_back(Key);
  std::sort(Keys.begin(), Keys.end());
  auto Sorted = HeapKeys;
  std::sort(Sorted.begin(), Sorted.end());
  EXPECT_EQ(Keys, Sorted);
  EXPECT_EQ(Heap.at("total_bytes").get<int64_t>(), Heap.at("small_bytes").get<int64_t>() +
                                                       Heap.at("medium_bytes").get<int64_t>() +
                                                       Heap.at("large_bytes").get<int64_t>());
  EXPECT_EQ(MemoryStatsJson().rfind(R"({"process":{"working_set":)", 0), 0u)
      << "members in the documented order";
}

TEST(SystemStats, LargeAllocationsShowAsLargeHeapBlocks) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  const auto Before = nlohmann::json::parse(HeapMemoryJson());
  auto Block = std::make_unique<char[]>(8 << 20);
  Block[0] = 1;
  const auto During = nlohmann::json::parse(HeapMemoryJson());
  EXPECT_EQ(During.at("large_blocks").get<int64_t>(), Before.at("large_blocks").get<int64_t>() + 1);
  EXPECT_GE(During.at("large_bytes").get<int64_t>() - Before.at("large_bytes").get<int64_t>(),
            8 << 20);
}

TEST(SystemStats, DiskFolderOfNormalisesAndFallsBackToTheFolderPart) {
  test::TTempDir Temp;
  const std::string Dir = Temp.Path().string();
  test::WriteTextFile(Temp.File("orvanta.db"), "x");
  const struct {
    std::string Path;
    std::string Folder;
  } Cases[] = {
      {"", ""},
      {"   \t", ""},
      {Dir, Dir},
      {Dir + "/", Dir},
      {"  " + Dir + "/./sub/.. ", Dir},
      {Dir + "/orvanta.db", Dir},
      {Dir + "/missing/service.log", Dir + "/missing"},
      {"/", "/"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(DiskFolderOf(Case.Path), Case.Folder) << '"' << Case.Path << '"';
  EXPECT_EQ(DiskFolderOf("relative.txt"), std::filesystem::current_path().string());
}

TEST(SystemStats, DisksGroupTargetsByMountPoint) {
  EXPECT_EQ(DisksJson({}), "[]");
  test::TTempDir Temp;
  std::filesystem::create_directories(Temp.Path() / "logs");
  const std::string Data = Temp.File("orvanta.db");
  const auto Disks = nlohmann::json::parse(DisksJson(
      {TDiskTarget::Make("database", Data), TDiskTarget::Make("logs", Temp.File("logs")),
       TDiskTarget::Make("blank", "  "), TDiskTarget::Make("data", Temp.File("logs/x.log"))}));
  ASSERT_EQ(Disks.size(), 1u) << Disks.dump();
  EXPECT_EQ(Disks[0]["role"], "database, logs") << "\"data\" already occurs in \"database\"";
  const std::string MountPoint = Disks[0]["path"];
  EXPECT_TRUE(IsMountPoint(MountPoint)) << MountPoint;
  EXPECT_EQ(Temp.Path().string().rfind(MountPoint == "/" ? "/" : MountPoint + "/", 0), 0u);
  EXPECT_GT(Disks[0]["total"].get<int64_t>(), 0);
  EXPECT_LE(Disks[0]["free"].get<int64_t>(), Disks[0]["total"].get<int64_t>());

  if (!IsMountPoint("/proc")) GTEST_SKIP() << "no separate /proc mount here";
  const auto Two = nlohmann::json::parse(DisksJson(
      {TDiskTarget::Make("database", Data), TDiskTarget::Make("kernel", "/proc/self/status"),
       TDiskTarget::Make("logs", Temp.File("logs"))}));
  ASSERT_EQ(Two.size(), 2u) << Two.dump();
  EXPECT_EQ(Two[0]["role"], "database, logs");
  EXPECT_EQ(Two[1]["path"], "/proc");
  EXPECT_EQ(Two[1]["role"], "kernel");
}

TEST(SystemStats, JsonEscapeText) {
  EXPECT_EQ(JsonEscapeText(R"(C:\data "x")"), R"(C:\\data \"x\")");
  EXPECT_EQ(JsonEscapeText("a\nb\x01"), "a\\u000Ab\\u0001");
  EXPECT_EQ(JsonEscapeText("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace orv
