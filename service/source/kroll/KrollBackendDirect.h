#pragma once
// The direct uplink transport over the service's own TLS link to Kroll: each send runs on
// a short-lived thread of its own with a fresh Kroll client, and answers through the
// send's TKrollResponseHandler with the reply XML of KrollResultXml, as the relay would.
// It also serves the reconcile poller's to-do lookup and describes itself for logs.
//
// Send threads are counted: shutdown waits for them (WaitForDirectSends) within the
// uplink queue's bound, and the PDF library stays loaded while one runs. A thread still
// running after that goes on alone; its handler finds the queue closed and only logs.
//
// Threads: DirectSendNewRxAsync returns at once; DirectSendNewRx, DirectLookupTodo and
// DirectLookupTodoXml block the calling thread for the whole Kroll exchange. Every send
// and every lookup owns its client; nothing is shared but the send-thread count.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/MiscUtils.h"
#include "kroll/KrollBackend.h"

namespace orv {

// Starts the send on a thread of its own and returns at once; Handler is called exactly
// once on that thread, with the reply (empty error, retryable true) or with the error
// text, no reply and the retryable flag. An exception from Handler is logged and
// swallowed. A thread that cannot be started raises here (Handler is not called).
void DirectSendNewRxAsync(const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                          const std::string& DocumentID, TKrollResponseHandler Handler);

// One send on the caller's thread. Returns the error text, empty on success; Reply is
// then the parsed reply. Retryable says whether repeating the send is safe: false once
// to-do creation may have begun.
std::string DirectSendNewRx(const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                            const std::string& DocumentID, TXmlDocumentPtr& Reply, bool& Retryable);

// Looks one to-do up (by id and/or Rx number; Flag: resolved ones too) on a fresh client.
// Returns the error text, empty on success; Reply is then the to-do document.
std::string DirectLookupTodo(const std::string& TodoIdText, const std::string& RxNumText, bool Flag,
                             TXmlDocumentPtr& Reply, bool& Retryable);
// The same without the retryable output, as LookupTodo uses it.
void DirectLookupTodoXml(const std::string& TodoIdText, const std::string& RxNumText, bool Flag,
                         TXmlDocumentPtr& Reply, std::string& ErrorText);

// "in-process Kroll (host not configured)", "in-process Kroll <host>" when the host holds
// ":", else "in-process Kroll <host>:<port>".
std::string DescribeDirectKroll();

// Send threads running now (started and not yet past their handler and clean-up).
int32_t DirectSendsRunning();
// Waits until no send thread runs or Timeout passes; true when none runs.
bool WaitForDirectSends(std::chrono::milliseconds Timeout);

}  // namespace orv
