#pragma once
// Registration of the Kroll link's own messages (the envelope package
// "Kroll.Common.KxProto.Messages") with the message registry of cProtoMessage.

namespace orv {

// Registers MessageWrapper, ErrorResponse, PingRequest, PingResponse and KeyValuePair
// under their full and short names. Call once at start-up, on the starting thread,
// before the Kroll link is used; later calls do nothing.
void RegisterKrollLinkMessages();

}  // namespace orv
