#pragma once
// The fax source manager: owns the polling threads of the three cloud fax sources (SRFax,
// eFax, RingCentral). The service worker starts every enabled and configured source once
// and stops them all at shutdown; between the two, the administration API starts, stops
// and restarts single sources and asks for their state.
//
// Threads: every operation but ParseFaxSourceName holds the manager's one lock for its
// whole length, so the worker and the administration threads are serialised. Stopping a
// source waits for its thread's current poll to end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

class TEvent;
class TWorkerQueue;

enum class TFaxSourceKind { SRFax, EFax, RingCentral };

// The name trimmed and lower-cased: "srfax", "efax", "ringcentral" or "rc"; anything else
// names no source.
std::optional<TFaxSourceKind> ParseFaxSourceName(std::string_view Name);

// Whether all of the source's credential settings are non-empty.
bool IsSRFaxConfigured();
bool IsEFaxConfigured();
bool IsRingCentralConfigured();

// Remembers the queue, the event and the default polling interval (neither owned; both must
// stay until StopFaxSources), clears the shutting-down state and starts SRFax, eFax and
// RingCentral in that order, each only when enabled and configured. An exception while
// creating a thread passes to the caller.
void StartFaxSources(TWorkerQueue* Queue, TEvent* ShutdownEvent, uint32_t IntervalMs);
// Enters the shutting-down state, stops the three sources, stores the faxes they handed in
// unstored (as queued, for the next start's resume) and forgets the queue.
// Called by the worker only, while the queue's items wait: none is being processed.
void StopFaxSources();

// The administration API's controls. True with an empty Message when carried out, even when
// the source, disabled or not configured, did not start; false with Message "Unknown source:
// <Name as passed>" or "Service is shutting down". Start turns the source's enabled flag on,
// Stop turns it off (in memory; the caller writes the file), Restart keeps it.
bool RestartFaxSource(std::string_view Name, std::string& Message);
bool StartFaxSource(std::string_view Name, std::string& Message);
bool StopFaxSource(std::string_view Name, std::string& Message);
// Enable: -1 keeps the flag, 0 turns it off, 1 on. Verb names the control in the log line.
bool ControlFaxSource(std::string_view Name, int Enable, std::string_view Verb,
                      std::string& Message);

// State queries; false for a name that names no source. Running: the source's thread exists
// (even when its loop has ended, until it is freed).
bool IsFaxSourceRunning(std::string_view Name);
bool IsFaxSourceEnabled(std::string_view Name);
bool IsFaxSourceConfigured(std::string_view Name);

}  // namespace orv
