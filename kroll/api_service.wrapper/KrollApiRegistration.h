#pragma once
// Registration of the generated Kroll API messages (kroll/api_service.wrapper/) with
// the message registry of cProtoMessage. Enumerations register nothing.

namespace orv {

// Registers every generated message under "Kroll.Pharmacy.Api.<package>.<wire name>"
// and its wire name. Call once at start-up, on the starting thread, before the Kroll
// link sends or receives; later calls do nothing.
void RegisterKrollApiMessages();

}  // namespace orv
