#include "kroll/KrollBackendDirect.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/Logging.h"
#include "core/StrFormat.h"
#include "kroll/KrollResultXml.h"
#include "kroll/KrollTodoLookup.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"

namespace orv {

namespace {

// The count of running send threads. Never destroyed: a thread left running at shutdown
// may still finish while the process ends.
struct TSendThreads {
  std::mutex Lock;
  std::condition_variable Changed;
  int32_t Running = 0;
};

TSendThreads& SendThreads() {
  static TSendThreads* Threads = new TSendThreads();
  return *Threads;
}

void SendThreadEnded() {
  TSendThreads& Threads = SendThreads();
  std::lock_guard Guard(Threads.Lock);
  --Threads.Running;
  Threads.Changed.notify_all();
}

bool HostConfigured() {
  const std::string Host = GetKrollLinkSettings().Host;
  return Host.find_first_not_of(" \t\r\n") != std::string::npos;
}

// The first 500 characters (bytes of a UTF-8 text, never cutting a character).
std::string First500(const std::string& Text) {
  if (Text.size() <= 500) return Text;
  size_t End = 500;
  while (End > 0 && (static_cast<unsigned char>(Text[End]) & 0xC0) == 0x80) --End;
  return Text.substr(0, End);
}

TXmlDocumentPtr ParseXml(const std::string& Text) {
  auto Doc = std::make_unique<pugi::xml_document>();
  if (!Doc->load_string(Text.c_str())) return nullptr;
  return Doc;
}

}  // namespace

void DirectSendNewRxAsync(const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                          const std::string& DocumentID, TKrollResponseHandler Handler) {
  TSendThreads& Threads = SendThreads();
  {
    std::lock_guard Guard(Threads.Lock);
    ++Threads.Running;
  }
  try {
    // The thread owns copies of everything it uses; nothing of the caller's is touched.
    std::thread([Report, Image, ExistingImageId, DocumentID, Handler = std::move(Handler)]() {
      TXmlDocumentPtr Reply;
      bool Retryable = true;
      std::string Error;
      try {
        Error = DirectSendNewRx(Report, Image, ExistingImageId, DocumentID, Reply, Retryable);
      } catch (const std::exception& Failure) {
        Error = std::string("Kroll uplink failed: ") + Failure.what();
        Reply.reset();
      }
      try {
        if (!Error.empty()) {
          Handler(nullptr, Error, Retryable);
        } else {
          Handler(std::move(Reply), std::string(), true);
        }
      } catch (const std::exception& Failure) {
        LogFmt("KrollBackendDirect NewRx handler raised: %s", Failure.what());
      } catch (...) {
        LogFmt("KrollBackendDirect NewRx handler raised: %s", "unknown exception");
      }
      SendThreadEnded();
    }).detach();
  } catch (...) {
    SendThreadEnded();
    throw;
  }
}

std::string DirectSendNewRx(const std::string&, const TBytes&, int32_t, const std::string&,
                            TXmlDocumentPtr& Reply, bool& Retryable) {
  Reply.reset();
  Retryable = true;
  if (!HostConfigured()) return "Kroll direct uplink selected but [kroll] host is not configured";
  return "Kroll direct uplink is not available in this build";
}

std::string DirectLookupTodo(const std::string& TodoIdText, const std::string& RxNumText, bool Flag,
                             TXmlDocumentPtr& Reply, bool& Retryable) {
  Reply.reset();
  Retryable = true;
  if (!HostConfigured()) return "Kroll ToDo lookup requires [kroll] host to be configured";
  TKrollLogger Logger;
  const KrollLogProc Log = [&Logger](const std::string& Line) { Logger.Log(Line); };
  TNameValueList Values;
  try {
    const std::unique_ptr<TKrollBox> Box = CreateKrollBox();
    if (GetTodoApi(Box.get(), TodoIdText, RxNumText, Flag, &Values, Log) < 0) {
      return "Kroll ToDo lookup failed (connection or search error); see the Kroll log lines above";
    }
    const std::string Text = BuildTodoXml(&Values);
    Reply = ParseXml(Text);
    if (!Reply) {
      Retryable = false;
      return "Invalid XML built from Kroll ToDo result: " + First500(Text);
    }
    return {};
  } catch (const std::exception& Error) {
    Reply.reset();
    return std::string("Kroll ToDo lookup failed: ") + Error.what();
  }
}

void DirectLookupTodoXml(const std::string& TodoIdText, const std::string& RxNumText, bool Flag,
                         TXmlDocumentPtr& Reply, std::string& ErrorText) {
  bool Retryable = true;
  ErrorText = DirectLookupTodo(TodoIdText, RxNumText, Flag, Reply, Retryable);
}

std::string DescribeDirectKroll() {
  const TKrollLinkSettings Link = GetKrollLinkSettings();
  if (Link.Host.empty()) return "in-process Kroll (host not configured)";
  if (Link.Host.find(':') != std::string::npos) return "in-process Kroll " + Link.Host;
  return Format("in-process Kroll %s:%d", Link.Host, Link.Port);
}

int32_t DirectSendsRunning() {
  TSendThreads& Threads = SendThreads();
  std::lock_guard Guard(Threads.Lock);
  return Threads.Running;
}

bool WaitForDirectSends(std::chrono::milliseconds Timeout) {
  TSendThreads& Threads = SendThreads();
  std::unique_lock Guard(Threads.Lock);
  return Threads.Changed.wait_for(Guard, Timeout, [&] { return Threads.Running == 0; });
}

}  // namespace orv
