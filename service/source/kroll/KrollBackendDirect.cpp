#include "kroll/KrollBackendDirect.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "kroll/KrollAdt.h"
#include "kroll/KrollApiUtils.h"
#include "kroll/KrollImageAttach.h"
#include "kroll/KrollNewRx.h"
#include "kroll/KrollResultXml.h"
#include "kroll/KrollRxMapping.h"
#include "kroll/KrollTodoLookup.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"
#include "store/DbProxy.h"
#include "store/DocLogger.h"

namespace orv {

namespace {

// The count of running send threads. Never destroyed: a thread left running at shutdown
// may still finish while the process ends.
// Send threads are joined, not detached, so that none is still ending (OpenSSL's
// per-thread clean-up included) while the process runs its exit handlers.
struct TSendThreads {
  std::mutex Lock;
  std::condition_variable Changed;
  int32_t Running = 0;
  // Threads under way, and those past their last use of the lock, waiting to be joined.
  std::list<std::thread> Started;
  std::list<std::thread> Finished;
};

TSendThreads& SendThreads() {
  static TSendThreads* Threads = new TSendThreads();
  return *Threads;
}

// The last thing a send thread does: Self (its own entry in Started) goes to Finished.
void SendThreadEnded(std::list<std::thread>::iterator Self) {
  TSendThreads& Threads = SendThreads();
  std::lock_guard Guard(Threads.Lock);
  Threads.Finished.splice(Threads.Finished.end(), Threads.Started, Self);
  --Threads.Running;
  Threads.Changed.notify_all();
}

// Joins the threads that have finished; each is at most returning from its body.
void JoinFinishedSends() {
  std::list<std::thread> Ended;
  {
    std::lock_guard Guard(SendThreads().Lock);
    Ended.swap(SendThreads().Finished);
  }
  for (std::thread& Thread : Ended) Thread.join();
}

// The placeholder patient for scans of unmatched patients: -1 until Kroll gave a definite
// answer (its id, or 0 for none); a failed lookup leaves it to be tried on the next send.
std::atomic<int32_t> GPlaceholderPatient{-1};

std::string Trimmed(std::string_view Text) { return std::string(TrimBlanks(Text)); }

// The current local time as Kroll's day count (days since 1970-01-01 on the local clock).
double KrollNow() {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  return static_cast<double>(Now + Local.tm_gmtoff) / 86400.0;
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

// The message of the exception being handled.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& Error) {
    return Error.what();
  } catch (...) {
    return "unknown exception";
  }
}

TXmlDocumentPtr ParseXml(const std::string& Text) {
  auto Doc = std::make_unique<pugi::xml_document>();
  if (!Doc->load_string(Text.c_str())) return nullptr;
  return Doc;
}

}  // namespace

void DirectSendNewRxAsync(const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                          const std::string& DocumentID, TKrollResponseHandler Handler) {
  JoinFinishedSends();
  TSendThreads& Threads = SendThreads();
  // The lock is held until the thread object is in place: the thread's last step moves it.
  std::lock_guard Guard(Threads.Lock);
  const auto Self = Threads.Started.emplace(Threads.Started.end());
  ++Threads.Running;
  try {
    // The thread owns copies of everything it uses; nothing of the caller's is touched.
    *Self = std::thread([Report, Image, ExistingImageId, DocumentID, Self,
                         Handler = std::move(Handler)]() {
      TXmlDocumentPtr Reply;
      bool Retryable = true;
      int32_t ImageId = 0;
      std::string Error;
      try {
        Error = DirectSendNewRx(Report, Image, ExistingImageId, DocumentID, Reply, Retryable,
                                ImageId);
      } catch (...) {
        // Only the send's own failure handling can raise here; it set Retryable and ImageId
        // first.
        Error = "Kroll uplink failed: " + CurrentExceptionText();
        Reply.reset();
      }
      try {
        if (!Error.empty()) {
          Handler(nullptr, Error, Retryable, ImageId);
        } else {
          Handler(std::move(Reply), std::string(), Retryable, ImageId);
        }
      } catch (const std::exception& Failure) {
        LogFmt("KrollBackendDirect NewRx handler raised: %s", Failure.what());
      } catch (...) {
        LogFmt("KrollBackendDirect NewRx handler raised: %s", "unknown exception");
      }
      SendThreadEnded(Self);
    });
  } catch (...) {
    Threads.Started.erase(Self);
    --Threads.Running;
    Threads.Changed.notify_all();
    throw;
  }
}

void ResolveKrollIds(TKrollBox* Box, TNameValueList& Patient, TNameValueList& Doctor,
                     const KrollLogProc& LogProc) {
  const TKrollLinkSettings Settings = GetKrollLinkSettings();
  try {
    if (!Settings.LookupPatient) {
      Log("Kroll patient lookup disabled ([kroll] lookup_patient)");
    } else if (Trimmed(Patient.Value("patid")).empty()) {
      FindPatientFallback(Box, Patient.Value("patphn"), Patient.Value("patlookuplastname"),
                          Patient.Value("patlookupfirstname"), Patient.Value("patbirthdate"),
                          Patient, kKrollDateDelta, LogProc);
    }
    if (!Settings.LookupDoctor) {
      Log("Kroll doctor lookup disabled ([kroll] lookup_doctor)");
    } else if (Trimmed(Doctor.Value("docid")).empty() && Trimmed(Doctor.Value("doctorid")).empty()) {
      FindDoctorFallback(Box, Doctor.Value("doclicense"), Doctor.Value("docname"),
                         Doctor.Value("docaddress"), Doctor.Value("docphone"),
                         Doctor.Value("docfax"), Doctor, LogProc);
    }
    if (!Settings.LookupDrug) {
      Patient.SetValue("skipkrolldruglookup", "Y");
      Log("Kroll drug lookup disabled ([kroll] lookup_drug)");
    }
  } catch (const std::exception& Error) {
    Log(std::string("Kroll id resolution failed (continuing without ids): ") + Error.what());
  }
}

void RegisterKrollAdt(TKrollBox* Box, TNameValueList& Patient, const std::string& DocumentID,
                      const KrollLogProc& LogProc) {
  if (!Trimmed(Patient.Value("patid")).empty()) return;
  const TKrollLinkSettings Settings = GetKrollLinkSettings();
  if (!Settings.AddAdt) {
    Log("Kroll ADT registration disabled ([kroll] add_adt); ToDo goes out name-only");
    return;
  }
  const std::string LoggedName = KrollLogName(Trimmed(Patient.Value("patlookuplastname")) + "," +
                                               Trimmed(Patient.Value("patlookupfirstname")));
  try {
    std::string Reference = Trimmed(Patient.Value("scanid"));
    if (Reference.empty()) Reference = Trimmed(DocumentID);
    const std::string FaxHealthNumber = Trimmed(Patient.Value("patphn"));
    std::string HealthNumber = Patient.Value("patphn");
    std::string AdtId;
    TAdtRejection Rejection;
    const int32_t Status =
        addtoadt(Box, HealthNumber, Patient.Value("patlookuplastname"),
                 Patient.Value("patlookupfirstname"), Patient.Value("patbirthdate"),
                 Patient.Value("pataddress1"), Patient.Value("patcity"), Patient.Value("patprov"),
                 Patient.Value("patpostal"), Patient.Value("patphone"), Reference, kKrollDateDelta,
                 Settings.UnknownPatientId, AdtId, Rejection, LogProc);
    AdtId = Trimmed(AdtId);
    if (!AdtId.empty()) {
      Patient.SetValue("adtid", AdtId);
      // Without a usable health number the reference is the scan id or a time stamp.
      const std::string UsedReference = Trimmed(HealthNumber);
      LogFmt("Kroll ADT: patient %s registered / already pending as ADT %s (external reference %s)",
             LoggedName, AdtId,
             UsedReference == FaxHealthNumber ? KrollLogHealthNumber(UsedReference) : UsedReference);
    }
    if (Status >= 1) {
      Patient.SetValue("patid", std::to_string(Status));
      LogFmt("Kroll ADT: ToDo attached to placeholder patient %d ([kroll] unknown_patient_id)",
             Status);
    } else if (Rejection.Rejected) {
      // A refusal's response type can share its number with the blank-name result.
      LogFmt("Kroll ADT: registration of %s rejected (response type %d)", LoggedName,
             Rejection.ResponseType);
    } else if (Status == -4) {
      Log("Kroll ADT: skipped, no usable patient name on the fax");
    } else if (AdtId.empty()) {
      LogFmt("Kroll ADT: registration of %s failed (status %d); ToDo goes out name-only",
             LoggedName,
             Status);
    }
  } catch (const std::exception& Error) {
    Log(std::string("Kroll ADT registration failed (continuing without it): ") + Error.what());
  }
}

int32_t GetPlaceholderPatientId(TKrollBox* Box, const TNameValueList& Patient) {
  int32_t Id = 0;
  if (TryReadInteger(Patient.Value("patid"), Id) && Id >= 1) return Id;
  const int32_t Configured = GetKrollLinkSettings().UnknownPatientId;
  if (Configured >= 1) return Configured;
  const int32_t Cached = GPlaceholderPatient.load();
  if (Cached >= 0) return Cached;

  int32_t Found = 0;
  try {
    TNameValueList Lookup;
    const int32_t Result = FindPatientFallback(Box, "", "Unknown", "Newrx", "", Lookup,
                                               kKrollDateDelta, KrollLogProc());
    if (Result == 1) {
      if (!TryReadInteger(Lookup.Value("patid"), Found) || Found < 0) Found = 0;
    } else if (Result != 0 && Result != -2) {
      // No client, or an error inside the lookup: no answer about the store yet.
      LogFmt("Kroll image: \"Unknown, Newrx\" lookup failed: result %d", Result);
      return 0;
    }
  } catch (const std::exception& Error) {
    Log(std::string("Kroll image: \"Unknown, Newrx\" lookup failed: ") + Error.what());
    return 0;
  }
  GPlaceholderPatient.store(Found);
  if (Found < 1) {
    Log("Kroll image: no placeholder patient - this store has no \"Unknown, Newrx\" record and "
        "[kroll] unknown_patient_id is not set, so scans of unmatched patients cannot be attached");
  } else {
    LogFmt("Kroll image: using Kroll's \"Unknown, Newrx\" patient %d for scans of unmatched "
           "patients",
           Found);
  }
  return Found;
}

void ResetPlaceholderPatientCache() { GPlaceholderPatient.store(-1); }

std::string DirectSendNewRx(const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                            const std::string& DocumentID, TXmlDocumentPtr& Reply, bool& Retryable,
                            int32_t& ImageId) {
  Reply.reset();
  Retryable = true;
  ImageId = std::max(ExistingImageId, 0);
  if (!HostConfigured()) return "Kroll direct uplink selected but [kroll] host is not configured";

  TKrollLogger Logger;
  const KrollLogProc LogProc = [&Logger](const std::string& Line) { Logger.Log(Line); };
  TNameValueList Patient;
  TNameValueList Doctor;
  TNameValueList Drugs;
  TNameValueList Results;
  std::unique_ptr<TKrollBox> Box;
  TNewRxOutcome Outcome;
  try {
    std::string ScanId;
    MapOcrReplyToKrollLists(Report, Patient, Doctor, Drugs, ScanId);
    Box = CreateKrollBox();
    ResolveKrollIds(Box.get(), Patient, Doctor, LogProc);
    RegisterKrollAdt(Box.get(), Patient, DocumentID, LogProc);

    if (ExistingImageId < 1 && !Image.empty()) {
      int32_t PageCount = 1;
      if (!TryReadInteger(Patient.Value("pagecount"), PageCount)) PageCount = 1;
      const int32_t PatientId = GetPlaceholderPatientId(Box.get(), Patient);
      const int32_t Attached = AttachScriptImage(Box.get(), Image, PageCount, "Fax " + DocumentID,
                                                 KrollNow(), PatientId, LogProc);
      if (Attached >= 1) {
        ImageId = Attached;
        // Kept at once: should this send fail before its to-dos, the next attempt (also
        // after a restart) reuses the image instead of attaching the fax a second time.
        if (TDatabaseModel* Store = DatabaseModel()) Store->SetKrollImageId(DocumentID, ImageId);
      }
    } else if (ExistingImageId >= 1) {
      LogFmt("Kroll image: reusing script image %d already stored for this fax", ExistingImageId);
    }

    // From the first to-do request on, Kroll may hold to-dos whose ids only this send
    // knows: the mark, stored just before that request, keeps a crash from sending the
    // document again by itself. A crash before it (in a lookup, which may wait on Kroll)
    // leaves the document to be sent again. A mark that cannot be stored ends the send
    // before any to-do request, as retryable.
    const auto MarkInFlight = [&DocumentID] {
      if (TDatabaseModel* Store = DatabaseModel()) Store->SetUplinkInFlight(DocumentID);
    };
    InsertNewrx(Box.get(), Patient, Doctor, Drugs, Results, ImageId, kKrollDateDelta, ScanId,
                LogProc, Outcome, MarkInFlight);
    if (Results.Count() == 0) {
      Retryable = !Outcome.OutcomeUnknown;
      return "Kroll uplink failed: no response from Kroll (connection or transport failure)";
    }
    const std::string Text = BuildNewRxResultXml(&Drugs, &Results, ImageId);
    Reply = ParseXml(Text);
    if (!Reply) {
      Retryable = false;
      return "Invalid XML built from Kroll result: " + First500(Text);
    }
    // A request whose answer never came may have made a to-do all the same.
    Retryable = !Outcome.OutcomeUnknown;
    return {};
  } catch (...) {
    // Decided before anything else can raise: the thread's own guard keeps this flag.
    // Until a to-do request was handed to the link no to-do can exist, whatever failed
    // (connection, TLS set-up, a lookup inside the to-do creation): safe to repeat.
    Retryable = !Outcome.RequestSent;
    Reply.reset();
    const std::string Message = "Kroll uplink failed: " + CurrentExceptionText();
    if (Outcome.RequestSent && Results.Count() > 0) {
      // Some to-dos exist: report them (the unanswered lines come out not accepted) so
      // that their ids are kept, and never send the document again by itself.
      LogFmt("Doc %s : %s (ToDo(s) created before it are reported)", DocumentID, Message);
      DocLog(DocumentID, "%s (ToDo(s) created before it are reported)", Message);
      const std::string Text = BuildNewRxResultXml(&Drugs, &Results, ImageId);
      Reply = ParseXml(Text);
      if (Reply) return {};
      return "Invalid XML built from Kroll result: " + First500(Text);
    }
    return Message;
  }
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
  } catch (...) {
    Reply.reset();
    return "Kroll ToDo lookup failed: " + CurrentExceptionText();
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
  bool None = false;
  {
    std::unique_lock Guard(Threads.Lock);
    None = Threads.Changed.wait_for(Guard, Timeout, [&] { return Threads.Running == 0; });
  }
  JoinFinishedSends();
  return None;
}

}  // namespace orv
