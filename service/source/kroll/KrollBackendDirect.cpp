#include "kroll/KrollBackendDirect.h"

#include <exception>
#include <thread>
#include <utility>

#include "core/Logging.h"
#include "core/StrFormat.h"
#include "kroll/link/KrollConn.h"

namespace orv {

namespace {

bool HostConfigured() {
  const std::string Host = GetKrollLinkSettings().Host;
  return Host.find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace

void DirectSendNewRxAsync(const std::string&, const TBytes&, int32_t, const std::string&,
                          TKrollResponseHandler Handler) {
  // The thread owns the handler; nothing of the caller's is touched once it runs.
  std::thread([Handler = std::move(Handler)]() {
    try {
      Handler(nullptr, "Kroll direct uplink selected but [kroll] host is not configured", true);
    } catch (const std::exception& Error) {
      LogFmt("KrollBackendDirect NewRx handler raised: %s", Error.what());
    } catch (...) {
      Log("KrollBackendDirect NewRx handler raised: unknown exception");
    }
  }).detach();
}

void DirectLookupTodoXml(const std::string&, const std::string&, bool, TXmlDocumentPtr& Reply,
                         std::string& ErrorText) {
  Reply.reset();
  ErrorText = HostConfigured() ? "Kroll ToDo lookup is not available in this build"
                               : "Kroll ToDo lookup requires [kroll] host to be configured";
}

std::string DescribeDirectKroll() {
  const TKrollLinkSettings Link = GetKrollLinkSettings();
  if (Link.Host.empty()) return "in-process Kroll (host not configured)";
  if (Link.Host.find(':') != std::string::npos) return "in-process Kroll " + Link.Host;
  return Format("in-process Kroll %s:%d", Link.Host, Link.Port);
}

}  // namespace orv
