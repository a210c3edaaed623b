/*
 * Checks the per-kind object counters that ObjectStatsJSON reports as a JSON array of entries with
 * a name, created, destroyed and live count. EntryOf parses a fresh snapshot on every call. Other
 * tests in the same process may already have moved the counters, so each test compares against a
 * snapshot taken before it acts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/DataModel.h"
#include "core/ObjectStats.h"

namespace orv {

namespace {

nlohmann::json EntryOf(const std::string& Name) {
  const auto List = nlohmann::json::parse(ObjectStatsJSON());
  for (const auto& Entry : List) {
    if (Entry["name"] == Name) return Entry;
  }
  // A JSON null when no entry has that name; the tests look up only kinds the list is checked to
  // hold.
  return nullptr;
}

}  // namespace

TEST(ObjectStats, ListsTheFourKindsInOrder) {
  const auto List = nlohmann::json::parse(ObjectStatsJSON());
  ASSERT_EQ(List.size(), 4u);
  EXPECT_EQ(List[0]["name"], "TFaxInfo");
  EXPECT_EQ(List[1]["name"], "TInferenceRequest");
  EXPECT_EQ(List[2]["name"], "TFileInfo");
  EXPECT_EQ(List[3]["name"], "TJpegFileInfo");
  // rfind at position 0 is a prefix test: the text must begin with the first entry and have no
  // spaces or newlines between tokens.
  EXPECT_EQ(ObjectStatsJSON().rfind(R"([{"name":"TFaxInfo","created":)", 0), 0u) << "compact form";
}

TEST(ObjectStats, WorkItemsCountThemselves) {
  const auto Before = EntryOf("TFaxInfo");
  {
    auto First = std::make_unique<TFaxInfo>();
    auto Second = std::make_unique<TFaxInfo>();
    auto Third = std::make_unique<TFaxInfo>();
    Second.reset();
    const auto During = EntryOf("TFaxInfo");
    EXPECT_EQ(During["created"].get<int64_t>() - Before["created"].get<int64_t>(), 3);
    EXPECT_EQ(During["destroyed"].get<int64_t>() - Before["destroyed"].get<int64_t>(), 1);
    EXPECT_EQ(During["live"].get<int64_t>() - Before["live"].get<int64_t>(), 2);
  }
  // When the scope ends, First and Third are destroyed too, so live returns to its starting value.
  EXPECT_EQ(EntryOf("TFaxInfo")["live"], Before["live"]);
}

TEST(ObjectStats, LiveNeverReadsNegative) {
  // Records a destruction with no matching creation, so destroyed can exceed created; live must
  // still read 0 rather than the negative difference.
  ObjectDestroyed(TObjectKind::JpegFileInfo);
  const auto Entry = EntryOf("TJpegFileInfo");
  EXPECT_GE(Entry["destroyed"].get<int64_t>(), 1);
  EXPECT_LT(Entry["created"].get<int64_t>(), Entry["destroyed"].get<int64_t>());
  EXPECT_EQ(Entry["live"], 0);
}

}  // namespace orv
