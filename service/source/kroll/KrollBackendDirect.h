#pragma once
// The direct uplink transport over the service's own TLS link to Kroll.
//
// Until the Kroll lookups and the to-do creation exist, a send is answered on a thread of
// its own without a reply ("Kroll direct uplink selected but [kroll] host is not
// configured", retryable) and the to-do lookup fails with an error text; the description
// for logs is complete.

#include <cstdint>
#include <string>

#include "core/MiscUtils.h"
#include "kroll/KrollBackend.h"

namespace orv {

// Starts the send on a short-lived thread of its own and returns at once; Handler is
// called exactly once on that thread. An exception from Handler is logged and swallowed.
void DirectSendNewRxAsync(const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                          const std::string& DocumentID, TKrollResponseHandler Handler);

// Looks one to-do up on the caller's thread. ErrorText is empty on success; Reply is then
// the to-do document.
void DirectLookupTodoXml(const std::string& TodoIdText, const std::string& RxNumText, bool Flag,
                         TXmlDocumentPtr& Reply, std::string& ErrorText);

// "in-process Kroll (host not configured)", "in-process Kroll <host>" when the host holds
// ":", else "in-process Kroll <host>:<port>".
std::string DescribeDirectKroll();

}  // namespace orv
