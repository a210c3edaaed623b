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
#include "kroll/KrollApiUtils.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollResultXml.h"

namespace orv {

class TKrollBox;

// Starts the send on a thread of its own and returns at once; Handler is called exactly
// once on that thread, with the reply (an empty error) or with the error text and no
// reply, and in both cases the send's retryable flag and script image (DirectSendNewRx).
// An exception from Handler is logged and swallowed. A thread that cannot be started
// raises here (Handler is not called).
void DirectSendNewRxAsync(const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                          const std::string& DocumentID, TKrollResponseHandler Handler);

// One send on the caller's thread: maps the report, resolves patient and prescriber,
// registers an unknown patient by ADT, attaches the PDF as a script image (unless
// ExistingImageId is 1 or more; then that id is used) and stores an accepted one on the
// document at once (SetKrollImageId), and creates one to-do per drug line. It marks the
// document in the store (SetUplinkInFlight) just before the first to-do request goes to
// the link, after every lookup that request needs; a send cut off before then leaves no
// mark. Returns the error text, empty when Reply holds the reply document. ImageId: the
// script image of the document as the send left it (the existing one, or the one Kroll
// accepted in this send even when the send then failed), 0 when none. A failure is
// retryable whatever its cause (a mark that cannot be stored included) while no to-do
// request was handed to the link; from the first one on it is not. A failure during the
// creation after some to-dos were made still gives their reply (unanswered lines not
// accepted) with Retryable false, so that their ids are kept and the document is not sent
// again by itself.
std::string DirectSendNewRx(const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                            const std::string& DocumentID, TXmlDocumentPtr& Reply, bool& Retryable,
                            int32_t& ImageId);

// The steps of a send, on the send's client and lists. Lookup failures are logged and
// the send goes on without the missing ids.
// The patient and prescriber lookups as the [kroll] lookup switches allow; with
// lookup_drug off, the patient list gets skipkrolldruglookup=Y.
void ResolveKrollIds(TKrollBox* Box, TNameValueList& Patient, TNameValueList& Doctor,
                     const KrollLogProc& LogProc);
// Registers a patient without a Kroll id by ADT (when add_adt is on); a placeholder id
// from it becomes the patient's patid.
void RegisterKrollAdt(TKrollBox* Box, TNameValueList& Patient, const std::string& DocumentID,
                      const KrollLogProc& LogProc);
// The patient a script image goes to: the list's patid, else [kroll] unknown_patient_id,
// else Kroll's "Unknown, Newrx" patient (looked up once per process; only a definite
// answer is kept, a failed lookup is tried again on the next send); 0 for none.
int32_t GetPlaceholderPatientId(TKrollBox* Box, const TNameValueList& Patient);
// Forgets the placeholder patient found so far (tests).
void ResetPlaceholderPatientCache();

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
// Waits until no send thread runs or Timeout passes, then joins the threads that have
// ended; true when none runs (no send thread is then left in the process).
bool WaitForDirectSends(std::chrono::milliseconds Timeout);

}  // namespace orv
