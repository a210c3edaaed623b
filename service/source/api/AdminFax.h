#pragma once
// The administration routes of the cloud fax sources (SRFax, eFax, RingCentral):
// "/admin/fax/get", "set", "restart", "start", "stop" and "test". The controls go through
// the fax source manager, which serialises them with the service worker. The set route
// refuses a text holding a control character (as the configuration route does) and
// raises a RingCentral polling interval from 1..999 ms to 1000 ms. Thread-safe.

#include <string>

namespace orv {

// {"srfax": {...}, "efax": {...}, "ringcentral": {...}}, secrets masked.
std::string GetFaxJson();
// Applies the flat members present, then restarts each source touched.
std::string SetFax(const std::string& Body);
// {"source"}: {"running", "enabled"} or {"error"}. Start and stop also write
// [<source>] enabled.
std::string RestartFax(const std::string& Body);
std::string StartFax(const std::string& Body);
std::string StopFax(const std::string& Body);
// {"source"}: one sign-in and inbox listing: {"ok", "pending"} plus "error" when not ok.
std::string TestFax(const std::string& Body);

}  // namespace orv
