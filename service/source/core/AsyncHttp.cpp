/*
 * Sends asynchronous POST requests over one shared curl multi handle driven by a single driver
 * thread, and provides blocking GETs and a check for plain-http remote hosts. PostAsync builds a
 * call, queues it in Pending under the layer lock and wakes the driver; the driver adds pending
 * calls to the multi handle and hands each finished transfer to a completion thread, which runs
 * the handler and moves the call to Retired. A reaper thread frees retired calls after they have
 * rested. The layer starts on the first post, and ShutdownAsyncHttp stops it in a fixed order:
 * driver, live calls, completion threads, reaper, multi handle; a later post starts it again.
 */
#include "core/AsyncHttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/CrashReporter.h"
#include "core/CurlHeaders.h"
#include "core/CurlTls.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace orv {

namespace {

// How long a retired call rests before the reaper frees it.
constexpr uint64_t kRestMs = 5000;
// Each reaper pass waits at most this long, so a retired call is freed within about kRestMs plus
// one second.
constexpr uint32_t kReaperWaitMs = 1000;
// The longest the driver sleeps when nothing happens on any transfer.
constexpr int kDriverPollMs = 1000;
// Answers larger than this are refused rather than held in memory.
constexpr size_t kMaxResponseBytes = 64u * 1024u * 1024u;
// An idle completion thread ends after this long without work.
constexpr auto kCompletionIdleExit = std::chrono::seconds(5);
// The error every handler receives for a transfer ended by the shutdown.
constexpr const char* kShutdownError = "Request aborted: asynchronous HTTP was shut down";

// A steady clock, so wall-clock changes cannot make a retired call look rested early or late.
uint64_t TickMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// One request: its curl handle (the client), body, headers and outcome. Owned by the
// transfer until retired, then by the retired list.
class TAsyncCall {
 public:
  explicit TAsyncCall(TAsyncHttpHandler AHandler) : Handler(std::move(AHandler)) {}
  ~TAsyncCall() {
    if (Client) curl_easy_cleanup(Client);
  }
  TAsyncCall(const TAsyncCall&) = delete;
  TAsyncCall& operator=(const TAsyncCall&) = delete;

  // Freed by the destructor, which runs only after the reaper or the shutdown drops the call.
  CURL* Client = nullptr;
  TCurlHeaderList HeaderList = EmptyCurlHeaderList();
  // The body is kept here because CURLOPT_POSTFIELDS does not copy the data; it must outlive the
  // transfer.
  std::string Source;
  TAsyncHttpHandler Handler;
  // Set when the call is retired; the reaper measures the rest from it.
  uint64_t DoneAt = 0;

  std::string Response;
  // Set by WriteBody when the size cap is hit, so BuildResult can report the size rather than
  // curl's generic write error.
  bool TooLarge = false;
  bool Aborted = false;
  CURLcode Outcome = CURLE_OK;
  // curl's error buffer, which must be CURL_ERROR_SIZE bytes; an empty first byte means curl left
  // no message.
  char ErrorText[CURL_ERROR_SIZE] = {};
};

// Stopping lasts for the whole shutdown; posts made during it raise instead of starting a second
// layer.
enum class TLayerState { Stopped, Running, Stopping };

// Module state. Lock guards State, Pending, Retired and Live; PoolLock guards the
// completion threads' fields; Multi, Wake and the driver and reaper threads are made
// while starting and released by the shutdown after those threads end.
struct TLayer {
  std::mutex Lock;
  std::condition_variable LiveChanged;
  TLayerState State = TLayerState::Stopped;
  // Posted calls the driver has not yet added to the multi handle.
  std::vector<std::unique_ptr<TAsyncCall>> Pending;
  // Finished calls resting before they are freed.
  std::vector<std::unique_ptr<TAsyncCall>> Retired;
  // Calls posted and not yet retired.
  int Live = 0;
  // Read by the driver under Lock together with Pending, so calls posted before the stop are never
  // lost.
  bool DriverStop = false;
  // Atomic because the reaper reads it without taking Lock.
  std::atomic<bool> ReaperStop{false};
  std::unique_ptr<TEvent> Wake;
  CURLM* Multi = nullptr;
  std::thread Driver;
  std::thread Reaper;

  // Completion threads: a finished call waits in Finished only until a thread takes it;
  // an idle thread is reused, else a new one is made, so handlers never wait for each
  // other. Threads are detached and counted; the shutdown waits for the count to drop.
  std::mutex PoolLock;
  std::condition_variable WorkAvailable;
  std::condition_variable WorkersChanged;
  // Raw pointers; whichever thread pops a call owns it until it is retired.
  std::deque<TAsyncCall*> Finished;
  // Idle threads not yet promised a call.
  int IdleWorkers = 0;
  // Counts detached completion threads, including busy ones; the shutdown waits for it to reach 0.
  int Workers = 0;
  bool WorkersStop = false;
};

TLayer& Layer() {
  static TLayer* Instance = new TLayer;  // outlives every thread that may touch it
  return *Instance;
}

// Serializes shutdowns: a second caller waits, then finds the state no longer Running and returns.
std::mutex GShutdownSerial;

// Returning fewer bytes than offered makes curl abort the transfer with a write error. For
// example, with 63 MiB held, a 2 MiB chunk would pass 64 MiB and is refused.
size_t WriteBody(char* Data, size_t Size, size_t Count, void* User) {
  auto* Call = static_cast<TAsyncCall*>(User);
  const size_t Bytes = Size * Count;
  if (Call->Response.size() + Bytes > kMaxResponseBytes) {
    Call->TooLarge = true;
    return 0;
  }
  Call->Response.append(Data, Bytes);
  return Bytes;
}

// Compares ASCII case-insensitively, passing unsigned char to tolower so bytes above 127 are valid
// arguments.
bool EqualsNoCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) ==
                  std::tolower(static_cast<unsigned char>(Y));
         });
}

// The charset parameter of a Content-Type value, empty when there is none.
std::string CharsetOf(const char* ContentType) {
  if (!ContentType) return {};
  std::string Value(ContentType);
  std::string Lower(Value);
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  // Searches the lower-cased copy but slices the original, since both have the same offsets:
  // `text/html; Charset="ISO-8859-1"` yields ISO-8859-1 after the cut at ';' and the removal of
  // quotes and spaces.
  size_t At = Lower.find("charset=");
  if (At == std::string::npos) return {};
  std::string Charset = Value.substr(At + 8);
  Charset = Charset.substr(0, Charset.find(';'));
  Charset.erase(std::remove_if(Charset.begin(), Charset.end(),
                               [](char C) { return C == '"' || C == '\'' || C == ' '; }),
                Charset.end());
  return Charset;
}

// The body as UTF-8 text by the charset the response declares; bytes as they are when
// no charset, UTF-8 or an unknown one is declared.
std::string DecodeBody(const std::string& Raw, const char* ContentType) {
  const std::string Charset = CharsetOf(ContentType);
  if (Charset.empty() || EqualsNoCase(Charset, "utf-8") || EqualsNoCase(Charset, "utf8") ||
      Raw.empty())
    return Raw;
  iconv_t Conv = iconv_open("UTF-8", Charset.c_str());
  if (Conv == reinterpret_cast<iconv_t>(-1)) return Raw;
  // Room for four UTF-8 bytes per input byte, the longest UTF-8 form of one code point.
  std::string Out(Raw.size() * 4, '\0');
  char* In = const_cast<char*>(Raw.data());
  size_t InLeft = Raw.size();
  char* OutPtr = Out.data();
  size_t OutLeft = Out.size();
  const size_t Done = iconv(Conv, &In, &InLeft, &OutPtr, &OutLeft);
  iconv_close(Conv);
  // Any conversion error, whether an invalid sequence or a full output buffer, gives back the raw
  // bytes unchanged.
  if (Done == static_cast<size_t>(-1)) return Raw;
  Out.resize(Out.size() - OutLeft);
  return Out;
}

// The cases are checked in order: shutdown abort, then a curl failure (size cap, curl's message,
// then the generic text for the code), then the HTTP status. A non-2xx reply still carries its
// status code and decoded body.
TAsyncHttpResult BuildResult(TAsyncCall& Call) {
  TAsyncHttpResult Result;
  if (Call.Aborted) {
    Result.Error = kShutdownError;
    return Result;
  }
  if (Call.Outcome != CURLE_OK) {
    if (Call.TooLarge)
      Result.Error = Format("Response larger than %d bytes", static_cast<long long>(kMaxResponseBytes));
    else if (Call.ErrorText[0] != '\0')
      Result.Error = Call.ErrorText;
    else
      Result.Error = curl_easy_strerror(Call.Outcome);
    return Result;
  }
  long Code = 0;
  char* ContentType = nullptr;
  // The content-type text belongs to the curl handle, which is still alive here, so it is decoded
  // before the call is retired.
  curl_easy_getinfo(Call.Client, CURLINFO_RESPONSE_CODE, &Code);
  curl_easy_getinfo(Call.Client, CURLINFO_CONTENT_TYPE, &ContentType);
  Result.StatusCode = static_cast<int>(Code);
  Result.Body = DecodeBody(Call.Response, ContentType);
  Result.Success = Code >= 200 && Code <= 299;
  if (!Result.Success) Result.Error = Format("HTTP status %d", Result.StatusCode);
  return Result;
}

// From here the call belongs to Retired. Dropping Live wakes a shutdown waiting for zero, and Wake
// lets the reaper start its count.
void RetireAsyncCall(TAsyncCall* Call) {
  TLayer& L = Layer();
  std::lock_guard Guard(L.Lock);
  Call->DoneAt = TickMs();
  L.Retired.emplace_back(Call);
  --L.Live;
  L.LiveChanged.notify_all();
  if (L.Wake) L.Wake->Set();
}

// Handler exceptions are caught and logged, so every call is still retired and Live always drops.
void RunCompletion(TAsyncCall* Call) {
  const TAsyncHttpResult Result = BuildResult(*Call);
  if (Call->Handler) {
    try {
      Call->Handler(Result);
    } catch (const std::exception& Error) {
      LogFmt("AsyncHttp handler raised: %s", Error.what());
    } catch (...) {
      Log("AsyncHttp handler raised: unknown exception");
    }
  }
  RetireAsyncCall(Call);
}

// A new thread is not counted idle; after each call it counts itself idle. On a timeout it exits
// only while still counted idle and with nothing queued, so a thread that Complete has just
// promised a call, by decrementing IdleWorkers, loops and takes that call. Once WorkersStop is
// set, queued calls are still drained before the thread ends.
void CompletionWorker() {
  TLayer& L = Layer();
  std::unique_lock Guard(L.PoolLock);
  for (;;) {
    if (!L.Finished.empty()) {
      TAsyncCall* Call = L.Finished.front();
      L.Finished.pop_front();
      Guard.unlock();
      RunCompletion(Call);
      Guard.lock();
      ++L.IdleWorkers;
      continue;
    }
    if (L.WorkersStop) break;
    if (L.WorkAvailable.wait_for(Guard, kCompletionIdleExit) == std::cv_status::timeout &&
        L.Finished.empty() && L.IdleWorkers > 0 && !L.WorkersStop) {
      --L.IdleWorkers;
      break;
    }
  }
  // PoolLock is still held here, so the count and the notification reach the shutdown's wait
  // together.
  --L.Workers;
  L.WorkersChanged.notify_all();
}

// Hands a finished call to a completion thread: an idle one, else a new one. Runs it
// here when no thread can be made, so the handler is still called once.
void Complete(std::unique_ptr<TAsyncCall> Owned) {
  TLayer& L = Layer();
  // Released because Finished holds raw pointers; the completion thread retires the call, and
  // Retired takes over ownership.
  TAsyncCall* Call = Owned.release();
  {
    std::lock_guard Guard(L.PoolLock);
    L.Finished.push_back(Call);
    if (L.IdleWorkers > 0) {
      --L.IdleWorkers;
      L.WorkAvailable.notify_one();
      return;
    }
    try {
      // The new thread needs PoolLock, which is held until this scope ends, so it cannot decrement
      // Workers before the increment. A failed thread creation takes the call back out and runs it
      // on this thread, outside the lock.
      std::thread([] { RunThreadBody(CompletionWorker); }).detach();
      ++L.Workers;
      return;
    } catch (const std::system_error&) {
      L.Finished.pop_back();
    }
  }
  RunCompletion(Call);
}

// In-flight calls are owned only by this thread, keyed by their curl handle. Pending is swapped
// out under the lock each pass so that every curl call runs without holding it.
void DriverLoop() {
  TLayer& L = Layer();
  std::unordered_map<CURL*, std::unique_ptr<TAsyncCall>> InFlight;
  for (;;) {
    std::vector<std::unique_ptr<TAsyncCall>> Arrived;
    bool Stop;
    {
      std::lock_guard Guard(L.Lock);
      Arrived.swap(L.Pending);
      Stop = L.DriverStop;
    }
    for (auto& Call : Arrived) {
      const CURLMcode Code = curl_multi_add_handle(L.Multi, Call->Client);
      // A call the multi handle refuses is completed at once with CURLE_FAILED_INIT and the multi
      // error text, so its handler still runs.
      if (Code != CURLM_OK) {
        Call->Outcome = CURLE_FAILED_INIT;
        snprintf(Call->ErrorText, sizeof Call->ErrorText, "%s", curl_multi_strerror(Code));
        Complete(std::move(Call));
      } else {
        CURL* Client = Call->Client;
        InFlight.emplace(Client, std::move(Call));
      }
    }
    // Stop is checked only after the new arrivals are added, so calls posted before the stop are
    // aborted below rather than dropped.
    if (Stop) break;
    int Running = 0;
    curl_multi_perform(L.Multi, &Running);
    int Left = 0;
    while (CURLMsg* Message = curl_multi_info_read(L.Multi, &Left)) {
      if (Message->msg != CURLMSG_DONE) continue;
      CURL* Client = Message->easy_handle;
      const CURLcode Outcome = Message->data.result;
      // The handle is removed from the multi handle before Complete, because after Complete
      // another thread owns the call and eventually frees its handle.
      curl_multi_remove_handle(L.Multi, Client);
      auto It = InFlight.find(Client);
      if (It == InFlight.end()) continue;
      std::unique_ptr<TAsyncCall> Call = std::move(It->second);
      InFlight.erase(It);
      Call->Outcome = Outcome;
      Complete(std::move(Call));
    }
    // Sleeps up to kDriverPollMs; curl_multi_wakeup from PostAsync or the shutdown ends the wait
    // early.
    curl_multi_poll(L.Multi, nullptr, 0, kDriverPollMs, nullptr);
  }
  // Transfers still running at the stop are marked Aborted, so their handlers receive
  // kShutdownError.
  for (auto& [Client, Call] : InFlight) {
    curl_multi_remove_handle(L.Multi, Client);
    Call->Aborted = true;
    Complete(std::move(Call));
  }
}

// Walks Retired from the end so an erase never shifts an index not yet visited, and frees the
// rested calls after releasing the lock, since freeing runs curl_easy_cleanup. Example: a call
// retired at tick 10000 is freed on the first pass at tick 15000 or later.
void ReaperLoop() {
  TLayer& L = Layer();
  while (!L.ReaperStop.load()) {
    L.Wake->WaitFor(kReaperWaitMs);
    try {
      const uint64_t Now = TickMs();
      std::vector<std::unique_ptr<TAsyncCall>> Rested;
      {
        std::lock_guard Guard(L.Lock);
        for (size_t Index = L.Retired.size(); Index-- > 0;) {
          if (Now - L.Retired[Index]->DoneAt >= kRestMs) {
            Rested.push_back(std::move(L.Retired[Index]));
            L.Retired.erase(L.Retired.begin() + static_cast<std::ptrdiff_t>(Index));
          }
        }
      }
      Rested.clear();
    } catch (const std::exception& Error) {
      LogFmt("AsyncHttp reaper error: %s: %s", ExceptionClassName(Error), Error.what());
      ReportHandled(Error, "AsyncHttp.ReaperLoop");
    }
  }
}

// The caller holds L.Lock. Raises while a shutdown is in progress; from Stopped it builds the
// multi handle, the wake event and both threads afresh.
void EnsureStarted(TLayer& L) {
  if (L.State == TLayerState::Running) return;
  if (L.State == TLayerState::Stopping)
    throw std::runtime_error("Asynchronous HTTP is shutting down");
  InitCurlOnce();
  L.Multi = curl_multi_init();
  if (!L.Multi) throw std::runtime_error("Cannot create the HTTP transfer engine");
  L.Wake = std::make_unique<TEvent>(false, false);
  L.DriverStop = false;
  L.ReaperStop.store(false);
  L.Driver = std::thread([] { RunThreadBody(DriverLoop); });
  L.Reaper = std::thread([] { RunThreadBody(ReaperLoop); });
  L.State = TLayerState::Running;
}

void CheckCurl(CURLcode Code) {
  if (Code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(Code));
}

// The call is owned by a unique_ptr, so a throw from any step below frees it and its curl handle.
// The headers passed in are added after Content-Type.
std::unique_ptr<TAsyncCall> MakeCall(const std::string& Url, const std::string& Body,
                                     const std::string& ContentType, const THttpHeaders& Headers,
                                     int TimeoutMs, TAsyncHttpHandler Handler) {
  auto Call = std::make_unique<TAsyncCall>(std::move(Handler));
  if (HasLineBreak(Url)) throw std::runtime_error("Invalid URL: line break");
  Call->Client = curl_easy_init();
  if (!Call->Client) throw std::runtime_error("Cannot create an HTTP client");
  Call->Source = Body;

  AddCurlHeader(Call->HeaderList, "Content-Type", ContentType);
  for (const auto& [Name, Value] : Headers) AddCurlHeader(Call->HeaderList, Name, Value);
  AddNoExpectHeader(Call->HeaderList);

  CURL* C = Call->Client;
  // A negative timeout becomes 0; for curl that means no total time limit and the connect phase at
  // curl's default.
  const long Timeout = std::max(0, TimeoutMs);
  CheckCurl(curl_easy_setopt(C, CURLOPT_URL, Url.c_str()));
  // Only http and https may be used, including for any redirect curl might follow.
  CheckCurl(curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Stops curl from using signals for timeouts, which is required when transfers run on several
  // threads.
  CheckCurl(curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L));
  CheckCurl(curl_easy_setopt(C, CURLOPT_POST, 1L));
  CheckCurl(curl_easy_setopt(C, CURLOPT_POSTFIELDS, Call->Source.data()));
  CheckCurl(curl_easy_setopt(C, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(Call->Source.size())));
  CheckCurl(curl_easy_setopt(C, CURLOPT_HTTPHEADER, Call->HeaderList.get()));
  CheckCurl(curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, Timeout));
  CheckCurl(curl_easy_setopt(C, CURLOPT_TIMEOUT_MS, Timeout));
  // Lets curl refuse a reply whose announced size is past the cap; WriteBody covers replies whose
  // size is not announced.
  CheckCurl(curl_easy_setopt(C, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(kMaxResponseBytes)));
  CheckCurl(curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, WriteBody));
  CheckCurl(curl_easy_setopt(C, CURLOPT_WRITEDATA, Call.get()));
  CheckCurl(curl_easy_setopt(C, CURLOPT_ERRORBUFFER, Call->ErrorText));
  CheckCurl(curl_easy_setopt(C, CURLOPT_PRIVATE, Call.get()));
  ApplyCurlTlsPolicy(C);
  return Call;
}

}  // namespace

// MakeCall runs before the lock is taken; if it or EnsureStarted raises, the exception reaches the
// caller and the handler is never called. Live is raised in the same locked section as the push,
// so a shutdown cannot miss this call.
void PostAsync(const std::string& Url, const std::string& Body, const std::string& ContentType,
               const THttpHeaders& Headers, int TimeoutMs, TAsyncHttpHandler Handler) {
  std::unique_ptr<TAsyncCall> Call =
      MakeCall(Url, Body, ContentType, Headers, TimeoutMs, std::move(Handler));
  TLayer& L = Layer();
  std::lock_guard Guard(L.Lock);
  EnsureStarted(L);
  L.Pending.push_back(std::move(Call));
  ++L.Live;
  curl_multi_wakeup(L.Multi);
}

// An empty token sends no Authorization header at all.
void PostAsyncBearer(const std::string& Url, const std::string& Body,
                     const std::string& ContentType, const std::string& BearerToken,
                     int TimeoutMs, TAsyncHttpHandler Handler) {
  THttpHeaders Headers;
  if (!BearerToken.empty()) Headers.emplace_back("Authorization", "Bearer " + BearerToken);
  PostAsync(Url, Body, ContentType, Headers, TimeoutMs, std::move(Handler));
}

void PostJsonAsync(const std::string& Url, const std::string& Body, const std::string& BearerToken,
                   int TimeoutMs, TAsyncHttpHandler Handler) {
  // The body is sent as application/json.
  PostAsyncBearer(Url, Body, "application/json", BearerToken, TimeoutMs, std::move(Handler));
}

namespace {

// The moment the connection was made (the TLS handshake done, for https), in microseconds
// from the start of the transfer; 0 while it is still being made.
curl_off_t ConnectedAfterUs(CURL* C) {
  const char* Scheme = nullptr;
  curl_easy_getinfo(C, CURLINFO_SCHEME, &Scheme);
  curl_off_t Us = 0;
  // For https the answer wait starts after the TLS handshake, so slow handshakes do not use up
  // ResponseMs.
  curl_easy_getinfo(C, Scheme && EqualsNoCase(Scheme, "https") ? CURLINFO_APPCONNECT_TIME_T
                                                                 : CURLINFO_CONNECT_TIME_T,
                    &Us);
  return Us;
}

// Runs the transfer of C to its end, or until no answer has come ResponseMs after the
// connection was made (then CURLE_OPERATION_TIMEDOUT and ResponseTimedOut).
CURLcode PerformWithResponseBound(CURL* C, int ResponseMs, bool& ResponseTimedOut) {
  using TClock = std::chrono::steady_clock;
  // A private multi handle for this one blocking call, separate from the shared driver.
  const std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> Multi(curl_multi_init(),
                                                                   &curl_multi_cleanup);
  if (!Multi || curl_multi_add_handle(Multi.get(), C) != CURLM_OK)
    throw std::runtime_error("Cannot create an HTTP client");
  // Declared after Multi, so it is destroyed first: the easy handle is detached on every return
  // path before the multi handle is cleaned up.
  struct TDetach {
    CURLM* Multi;
    CURL* Client;
    ~TDetach() { curl_multi_remove_handle(Multi, Client); }
  } Detach{Multi.get(), C};
  const auto Start = TClock::now();
  for (;;) {
    int Running = 0;
    // A multi-level failure is reported as a receive error.
    if (curl_multi_perform(Multi.get(), &Running) != CURLM_OK) return CURLE_RECV_ERROR;
    if (Running == 0) {
      int Left = 0;
      while (CURLMsg* Message = curl_multi_info_read(Multi.get(), &Left))
        if (Message->msg == CURLMSG_DONE) return Message->data.result;
      // A finished transfer with no DONE message is also treated as a receive error.
      return CURLE_RECV_ERROR;
    }
    // Polls every 50 ms until connected; after that the deadline is Start plus the connect time
    // plus ResponseMs. Example: connected at 120000 us with ResponseMs 3000 gives a deadline 3.12
    // s after Start; at 3.10 s the wait is min(50, 20 + 1) = 21 ms.
    int WaitMs = 50;
    if (const curl_off_t Connected = ConnectedAfterUs(C); Connected > 0) {
      const auto Deadline = Start + std::chrono::microseconds(Connected) +
                            std::chrono::milliseconds(ResponseMs);
      const auto Now = TClock::now();
      if (Now >= Deadline) {
        ResponseTimedOut = true;
        return CURLE_OPERATION_TIMEDOUT;
      }
      WaitMs = static_cast<int>(std::min<int64_t>(
          WaitMs,
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now).count() + 1));
    }
    curl_multi_poll(Multi.get(), nullptr, 0, WaitMs, nullptr);
  }
}

// A blocking GET. ConnectMs bounds the connection; TotalMs the whole transfer; ResponseMs,
// when above 0, the wait for the answer once connected.
TAsyncHttpResult BlockingGet(const std::string& Url, const THttpHeaders& Headers, int ConnectMs,
                             int TotalMs, int ResponseMs) {
  // Blocking GETs keep at most 1 MiB of reply.
  constexpr size_t kMaxGetBytes = 1024u * 1024u;
  struct TGet {
    std::string Body;
    bool TooLarge = false;
  } Get;
  if (HasLineBreak(Url)) throw std::runtime_error("Invalid URL: line break");
  InitCurlOnce();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> Client(curl_easy_init(), &curl_easy_cleanup);
  if (!Client) throw std::runtime_error("Cannot create an HTTP client");
  TCurlHeaderList HeaderList = EmptyCurlHeaderList();
  for (const auto& [Name, Value] : Headers) AddCurlHeader(HeaderList, Name, Value);
  char ErrorText[CURL_ERROR_SIZE] = {};
  CURL* C = Client.get();
  // The unary plus turns the captureless lambda into a plain function pointer, the form
  // curl_easy_setopt needs for CURLOPT_WRITEFUNCTION.
  auto Write = +[](char* Data, size_t Size, size_t Count, void* User) -> size_t {
    auto* Into = static_cast<TGet*>(User);
    const size_t Bytes = Size * Count;
    if (Into->Body.size() + Bytes > kMaxGetBytes) {
      Into->TooLarge = true;
      return 0;
    }
    Into->Body.append(Data, Bytes);
    return Bytes;
  };
  CheckCurl(curl_easy_setopt(C, CURLOPT_URL, Url.c_str()));
  CheckCurl(curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "http,https"));
  CheckCurl(curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L));
  CheckCurl(curl_easy_setopt(C, CURLOPT_HTTPGET, 1L));
  CheckCurl(curl_easy_setopt(C, CURLOPT_HTTPHEADER, HeaderList.get()));
  CheckCurl(curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(0, ConnectMs))));
  CheckCurl(curl_easy_setopt(C, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(0, TotalMs))));
  CheckCurl(curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, Write));
  CheckCurl(curl_easy_setopt(C, CURLOPT_WRITEDATA, &Get));
  CheckCurl(curl_easy_setopt(C, CURLOPT_ERRORBUFFER, ErrorText));
  ApplyCurlTlsPolicy(C);

  TAsyncHttpResult Result;
  bool ResponseTimedOut = false;
  // A positive ResponseMs selects the connection-aware loop; otherwise curl runs the transfer with
  // only its own timeouts.
  const CURLcode Outcome =
      ResponseMs > 0 ? PerformWithResponseBound(C, ResponseMs, ResponseTimedOut) : curl_easy_perform(C);
  if (Outcome != CURLE_OK) {
    // The size cap takes precedence over the response timeout, and both over curl's own message.
    if (Get.TooLarge)
      Result.Error = "Response too large";
    else if (ResponseTimedOut)
      Result.Error = Format("No response within %d ms of connecting", ResponseMs);
    else
      Result.Error = ErrorText[0] != '\0' ? ErrorText : curl_easy_strerror(Outcome);
    return Result;
  }
  long Status = 0;
  curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &Status);
  Result.StatusCode = static_cast<int>(Status);
  Result.Body = std::move(Get.Body);
  Result.Success = Status >= 200 && Status <= 299;
  if (!Result.Success) Result.Error = Format("HTTP status %d", Result.StatusCode);
  return Result;
}

}  // namespace

// One timeout bounds both the connection and the whole transfer; there is no separate bound on the
// answer.
TAsyncHttpResult HttpGet(const std::string& Url, const THttpHeaders& Headers, int TimeoutMs) {
  return BlockingGet(Url, Headers, TimeoutMs, TimeoutMs, 0);
}

TAsyncHttpResult HttpGet(const std::string& Url, const THttpHeaders& Headers, int ConnectTimeoutMs,
                         int ResponseTimeoutMs) {
  // Both values are clamped to at least 1 ms so that 0 never means unlimited. Example: connect
  // 2000 and response 5000 give a 7000 ms total bound and a 5000 ms bound on the answer after
  // connecting.
  const int Connect = std::max(1, ConnectTimeoutMs);
  const int Response = std::max(1, ResponseTimeoutMs);
  // The whole transfer is bounded as well, in case the connection moment is never seen.
  return BlockingGet(Url, Headers, Connect, Connect + Response, Response);
}

bool IsLoopbackHost(const std::string& Host) {
  if (EqualsNoCase(Host, "localhost")) return true;
  in_addr V4{};
  if (inet_pton(AF_INET, Host.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') {
    in6_addr V6{};
    const std::string Inner = Host.substr(1, Host.size() - 2);
    return inet_pton(AF_INET6, Inner.c_str(), &V6) == 1 && IN6_IS_ADDR_LOOPBACK(&V6);
  }
  return false;
}

std::string PlainHttpRemoteHost(const std::string& Url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> Parsed(curl_url(), &curl_url_cleanup);
  if (!Parsed ||
      curl_url_set(Parsed.get(), CURLUPART_URL, Url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
    return {};
  const auto Part = [&](CURLUPart Which) {
    char* Raw = nullptr;
    if (curl_url_get(Parsed.get(), Which, &Raw, 0) != CURLUE_OK || Raw == nullptr)
      return std::string();
    std::string Text(Raw);
    curl_free(Raw);
    return Text;
  };
  const std::string Host = Part(CURLUPART_HOST);
  if (!EqualsNoCase(Part(CURLUPART_SCHEME), "http") || IsLoopbackHost(Host)) return {};
  return Host;
}

// The steps run in a fixed order: the driver ends and aborts its transfers, then the shutdown
// waits until every handler has run, then stops the completion threads, then the reaper. Remaining
// retired calls are freed whatever their rest, and the multi handle is cleaned up last.
// WorkersStop and IdleWorkers are reset and the state returns to Stopped, so a later post starts a
// fresh layer.
void ShutdownAsyncHttp() {
  std::lock_guard Serial(GShutdownSerial);
  TLayer& L = Layer();
  {
    std::lock_guard Guard(L.Lock);
    if (L.State != TLayerState::Running) return;
    L.State = TLayerState::Stopping;
    L.DriverStop = true;
    curl_multi_wakeup(L.Multi);
  }
  // The driver ends every transfer still running; then wait for every completion.
  L.Driver.join();
  {
    std::unique_lock Guard(L.Lock);
    // Posts are refused while Stopping and the driver took every pending call before it stopped,
    // so Live can only fall to zero from here.
    L.LiveChanged.wait(Guard, [&] { return L.Live == 0; });
  }
  {
    std::unique_lock Guard(L.PoolLock);
    L.WorkersStop = true;
    // Idle threads wake, see WorkersStop and exit; busy ones exit after their current call.
    L.WorkAvailable.notify_all();
    L.WorkersChanged.wait(Guard, [&] { return L.Workers == 0; });
    L.WorkersStop = false;
    L.IdleWorkers = 0;
  }
  L.ReaperStop.store(true);
  L.Wake->Set();
  L.Reaper.join();
  std::vector<std::unique_ptr<TAsyncCall>> Remaining;
  {
    std::lock_guard Guard(L.Lock);
    Remaining.swap(L.Retired);
  }
  // Every easy handle is freed before curl_multi_cleanup runs.
  Remaining.clear();
  curl_multi_cleanup(L.Multi);
  std::lock_guard Guard(L.Lock);
  L.Multi = nullptr;
  L.Wake.reset();
  L.State = TLayerState::Stopped;
}

}  // namespace orv
