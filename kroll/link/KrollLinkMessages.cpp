/*
 * Registers the link's five envelope messages with the message registry, once per process;
 * concurrent and later calls do nothing.
 */
#include "kroll/link/KrollLinkMessages.h"

#include <mutex>

#include "kroll/link/ErrorResponse.h"
#include "kroll/link/KeyValuePair.h"
#include "kroll/link/MessageWrapper.h"
#include "kroll/link/PingRequest.h"
#include "kroll/link/PingResponse.h"

namespace orv {

void RegisterKrollLinkMessages() {
  static std::once_flag Once;
  // A registration that raises leaves the flag unset, so the next call runs all five again.
  std::call_once(Once, [] {
    TMessageWrapper::RegisterMessageUnit();
    TErrorResponse::RegisterMessageUnit();
    TPingRequest::RegisterMessageUnit();
    TPingResponse::RegisterMessageUnit();
    TKeyValuePair::RegisterMessageUnit();
  });
}

}  // namespace orv
