/*
 * Counts the objects made and freed per tracked kind in two arrays of atomic counters indexed by
 * the TObjectKind value, and turns them into one JSON array for the statistics pages;
 * ObjectCreated and ObjectDestroyed each bump one counter, and ObjectStatsJSON derives live from
 * both.
 */
#include "core/ObjectStats.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/StrFormat.h"

namespace orv {

namespace {

constexpr size_t KindCount = 4;
// Indexed, like GCreated and GDestroyed, by the enum's numeric value, so this order must match
// TObjectKind from 0 to 3.
constexpr std::array<const char*, KindCount> KindNames = {"TFaxInfo", "TInferenceRequest",
                                                          "TFileInfo", "TJpegFileInfo"};

std::array<std::atomic<int64_t>, KindCount> GCreated{};
std::array<std::atomic<int64_t>, KindCount> GDestroyed{};

}  // namespace

void ObjectCreated(TObjectKind Kind) { GCreated[static_cast<size_t>(Kind)].fetch_add(1); }

void ObjectDestroyed(TObjectKind Kind) { GDestroyed[static_cast<size_t>(Kind)].fetch_add(1); }

std::string ObjectStatsJSON() {
  std::string Out = "[";
  for (size_t Kind = 0; Kind < KindCount; ++Kind) {
    if (Kind > 0) Out += ",";
    // Destroyed first: a creation and destruction racing with this read can then only
    // make live look higher, never negative.
    const int64_t Destroyed = GDestroyed[Kind].load();
    const int64_t Created = GCreated[Kind].load();
    Out += Format("{\"name\":\"%s\",\"created\":%d,\"destroyed\":%d,\"live\":%d}", KindNames[Kind],
                  Created, Destroyed, std::max<int64_t>(Created - Destroyed, 0));
  }
  Out += "]";
  return Out;
}

}  // namespace orv
