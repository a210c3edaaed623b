#pragma once
// The answering half of a fake Kroll pharmacy server: given the MessageWrapper of one
// request frame, it decodes the request with the real generated messages, records it,
// and returns the encoded MessageWrapper of the answer. It knows the exchanges the
// service uses: the eight searches, the ADT submission and the creation of a new-Rx
// to-do and of a script image. Each test fills a table of answers per request kind;
// a kind without an entry gets its response at its defaults (no results, no data).
//
// It does no framing and no TLS: a server wraps it, reading a frame's length and
// wrapper bytes, calling Answer and writing the result back as one frame.
//
// Thread-safe: the table may be changed and the record read while another thread
// answers. Answer makers run outside the lock, one request at a time per caller.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/MiscUtils.h"
#include "kroll/api_service.wrapper/KrollApiFieldTable.h"
#include "kroll/link/cProtoMessage.h"

namespace orv::test {

// One request frame as the responder received it.
struct TFakeKrollRequest {
  std::string MessageId;
  std::string MessageName;  // as the wrapper carried it
  TBytes Content;
  // The decoded request; null when the name is unknown or the content did not decode.
  std::shared_ptr<const TProtoMessage> Message;
};

// Error answers for requests the responder cannot take.
constexpr int32_t kFakeKrollUnknownMessage = 9001;    // "Unknown message <name>"
constexpr int32_t kFakeKrollMalformedMessage = 9002;  // "Malformed message <name>: <codec text>"

// Thrown by an answer maker: that one request is answered with an ErrorResponse.
struct TFakeKrollErrorAnswer {
  int32_t ErrorNumber = 0;
  std::string ErrorMessage;
};

// Thrown by an answer maker: the server resets the connection instead of answering.
class EFakeKrollDropLink : public std::runtime_error {
 public:
  EFakeKrollDropLink() : std::runtime_error("fake Kroll drops the link") {}
};

class TFakeKrollResponder {
 public:
  // Fills Response (fresh, at its defaults) for the decoded Request. It may throw
  // TFakeKrollErrorAnswer or EFakeKrollDropLink to answer this request otherwise.
  using TAnswerMaker = std::function<void(const TProtoMessage& Request, TProtoMessage& Response)>;

  // The request and response wire names of every exchange it answers.
  static const std::vector<std::pair<std::string, std::string>>& Exchanges();

  // Registers the Kroll link's and the API's messages (once per process).
  TFakeKrollResponder();

  // Requests of TRequest's kind are answered with a TResponse that Fill completes.
  // Raises std::logic_error when the two are not an exchange of Exchanges().
  template <class TRequest, class TResponse>
  void OnRequest(std::function<void(const TRequest&, TResponse&)> Fill) {
    SetAnswer(TRequest::MessageInfo.WireName, TResponse::MessageInfo.WireName,
              [Fill](const TProtoMessage& Request, TProtoMessage& Response) {
                Fill(dynamic_cast<const TRequest&>(Request), dynamic_cast<TResponse&>(Response));
              });
  }

  // Requests named RequestName are answered with an ErrorResponse.
  void FailRequest(const std::string& RequestName, int32_t ErrorNumber,
                   const std::string& ErrorMessage);

  // The default again for RequestName: its response at its defaults.
  void ClearAnswer(const std::string& RequestName);

  // The wrapper of one request frame in (without the frame's length), the wrapper of
  // the answer out: same MessageId and MessageVersion, MessageName the answer's wire
  // name, IsResponse true. Raises the codec's error when the wrapper itself does not
  // decode; a request it cannot take gets an ErrorResponse.
  TBytes Answer(const TBytes& RequestWrapper);

  // Every request received, in arrival order.
  std::vector<TFakeKrollRequest> Requests() const;

  // The decoded requests of one kind, in arrival order.
  template <class TRequest>
  std::vector<std::shared_ptr<const TRequest>> RequestsOf() const {
    std::vector<std::shared_ptr<const TRequest>> Found;
    for (const TFakeKrollRequest& Item : Requests()) {
      if (auto Typed = std::dynamic_pointer_cast<const TRequest>(Item.Message)) {
        Found.push_back(std::move(Typed));
      }
    }
    return Found;
  }

 private:
  struct TEntry {
    TAnswerMaker Maker;  // empty: the response at its defaults
    bool Fails = false;
    int32_t ErrorNumber = 0;
    std::string ErrorMessage;
  };

  void SetAnswer(const std::string& RequestName, const std::string& ResponseName,
                 TAnswerMaker Maker);

  mutable std::mutex FLock;
  std::map<std::string, TEntry> FTable;  // by request wire name
  std::vector<TFakeKrollRequest> FRequests;
};

}  // namespace orv::test
