#pragma once
// Live-instance counters of four tracked classes, for the statistics pages.
// Thread-safe: every counter is atomic.

#include <cstdint>
#include <string>

namespace orv {

enum class TObjectKind : uint8_t {
  FaxInfo = 0,           // "TFaxInfo"
  InferenceRequest = 1,  // "TInferenceRequest"
  FileInfo = 2,          // "TFileInfo"
  JpegFileInfo = 3       // "TJpegFileInfo": nothing in the service makes one
};

void ObjectCreated(TObjectKind Kind);
void ObjectDestroyed(TObjectKind Kind);

// [{"name":"TFaxInfo","created":n,"destroyed":n,"live":n}, ...] for the four kinds in
// order; live is created minus destroyed, 0 when negative.
std::string ObjectStatsJSON();

}  // namespace orv
