// The fake Kroll server's answering half over the real messages: every search, the ADT
// submission and both creations, each sent as a request wrapper the way the Kroll
// client builds it, answered from a test table, and read back the way the client reads
// answers (by the wrapper's MessageName through the registry).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/FakeKrollResponder.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchAdtResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgMixRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgMixResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchScriptImageResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtResponse_Unit.h"
#include "kroll/link/ErrorResponse.h"
#include "kroll/link/MessageWrapper.h"

namespace orv {

namespace {

using test::TFakeKrollResponder;

// A request wrapper as the Kroll client builds it.
TBytes Frame(const std::string& Name, const TBytes& Content, const std::string& Id) {
  // The fake echoes MessageId in its answer, so each request gets a distinct Id to match answers
  // to requests.
  TMessageWrapper Wrapper;
  Wrapper.MessageId = Id;
  Wrapper.MessageName = Name;
  Wrapper.MessageVersion = "1.0";
  Wrapper.MessageOriginator = "brisq";
  Wrapper.MessageContent = Content;
  return Wrapper.Encode();
}

// The wrapper is named after the request's own proto name, which is what the fake uses to pick the
// exchange.
TBytes RequestFrame(const TProtoMessage& Request, const std::string& Id) {
  return Frame(Request.NameOfProtoMessage(), Request.Encode(), Id);
}

// The answer wrapper, checked, and its content as the client creates and decodes it.
std::unique_ptr<TProtoMessage> ReadAnswer(const TBytes& Frame, const std::string& Id,
                                          const std::string& Name) {
  // Checks that the answer echoes Id, carries the expected name and version, and is flagged as a
  // response, then decodes the content the way the client does.
  TMessageWrapper Wrapper;
  Wrapper.Decode(Frame);
  EXPECT_EQ(Wrapper.MessageId, Id);
  EXPECT_EQ(Wrapper.MessageName, Name);
  EXPECT_EQ(Wrapper.MessageVersion, "1.0");
  EXPECT_TRUE(Wrapper.IsResponse);
  // The registry creates the answer type from the wrapper's name; it gives null for an unknown
  // name, which callers assert against.
  auto Answer = CreateProtoMessageByName(Wrapper.MessageName, "");
  if (Answer) Answer->Decode(Wrapper.MessageContent);
  return Answer;
}

// Returns a factory that builds a fresh request on each call, with criteria and options allocated
// before Fill, so fill lambdas and table entries can dereference both without null checks.
template <class TRequest>
std::function<std::unique_ptr<TProtoMessage>()> Search(std::function<void(TRequest&)> Fill) {
  return [Fill] {
    auto Request = std::make_unique<TRequest>();
    Request->SearchCriteria =
        std::make_unique<typename decltype(Request->SearchCriteria)::element_type>();
    Request->SearchOptions =
        std::make_unique<typename decltype(Request->SearchOptions)::element_type>();
    Fill(*Request);
    return Request;
  };
}

// The Fill parameter type comes from dereferencing RequestData on a default-constructed TRequest,
// which yields a reference; remove_reference_t then recovers the record type to allocate.
template <class TRequest>
std::function<std::unique_ptr<TProtoMessage>()> Action(
    std::function<void(decltype(*TRequest().RequestData)&)> Fill) {
  return [Fill] {
    auto Request = std::make_unique<TRequest>();
    Request->RequestData = std::make_unique<std::remove_reference_t<decltype(*Request->RequestData)>>();
    Fill(*Request->RequestData);
    return Request;
  };
}

// dynamic_cast to a reference throws std::bad_cast when the decoded answer is not TAnswer, so a
// wrongly typed answer fails the test instead of being read as the wrong type.
template <class TAnswer>
std::function<void(const TProtoMessage&)> Expect(std::function<void(const TAnswer&)> Check) {
  return [Check](const TProtoMessage& Answer) { Check(dynamic_cast<const TAnswer&>(Answer)); };
}

// One row per exchange: the expected response name, a request factory, the fake's table entry, and
// the check on what the client reads.
struct TExchangeCase {
  const char* Response;
  std::function<std::unique_ptr<TProtoMessage>()> Request;
  std::function<void(TFakeKrollResponder&)> Table;     // the test table's entry
  std::function<void(const TProtoMessage&)> Check;     // what the client reads
};

}  // namespace

TEST(FakeKrollResponder, AnswersEverySearchSubmissionAndCreationFromTheTable) {
  const std::vector<TExchangeCase> Cases = {
      {"SearchRxResponse",
       Search<TSearchRxRequest>([](auto& R) {
         R.SearchCriteria->RxNum = 1200345;
         R.SearchCriteria->RxNumSpecified = true;
       }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSearchRxRequest, TSearchRxResponse>([](const auto& Rq, auto& Rs) {
           // The table copies RxNum from the decoded request, so the check proves the criteria
           // crossed the wire intact.
           Rs.SearchResults.emplace_back().RxNum = Rq.SearchCriteria->RxNum;
         });
       },
       Expect<TSearchRxResponse>([](const auto& A) {
         ASSERT_EQ(A.SearchResults.size(), 1u);
         EXPECT_EQ(A.SearchResults[0].RxNum, 1200345);
       })},
      {"SearchPatResponse",
       Search<TSearchPatRequest>([](auto& R) {
         R.SearchCriteria->LastName = "Tremblay";
         R.SearchCriteria->LastNameComparisonOperator = static_cast<StringComparisonOperator>(0);
         R.SearchOptions->IncludePlans = true;
       }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSearchPatRequest, TSearchPatResponse>([](const auto& Rq, auto& Rs) {
           for (int Id : {11, 12}) {
             TPat& Pat = Rs.SearchResults.emplace_back();
             Pat.Id = Id;
             Pat.LastName = Rq.SearchCriteria->LastName;
             // A plan is added only when IncludePlans arrived true, so the single plan on result
             // 12 shows the options were carried as well.
             if (Rq.SearchOptions->IncludePlans) Pat.Plans.emplace_back().ClientId = "C" + std::to_string(Id);
           }
         });
       },
       Expect<TSearchPatResponse>([](const auto& A) {
         ASSERT_EQ(A.SearchResults.size(), 2u);
         EXPECT_EQ(A.SearchResults[1].Id, 12);
         EXPECT_EQ(A.SearchResults[1].LastName, "Tremblay");
         ASSERT_EQ(A.SearchResults[1].Plans.size(), 1u);
         EXPECT_EQ(A.SearchResults[1].Plans[0].ClientId, "C12");
       })},
      {"SearchToDoResponse",
       Search<TSearchToDoRequest>([](auto& R) {
         R.SearchCriteria->Id = 90001;
         R.SearchCriteria->IdSpecified = true;
         R.SearchOptions->IncludePendingNewRx = true;
       }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSearchToDoRequest, TSearchToDoResponse>([](const auto& Rq, auto& Rs) {
           TToDo& ToDo = Rs.SearchResults.emplace_back();
           ToDo.Id = Rq.SearchCriteria->Id;
           // The sub-record must be allocated explicitly; the check then shows the pointer
           // survives encoding and decoding.
           ToDo.PendingNewRx = std::make_unique<TPendingNewRx>();
           ToDo.PendingNewRx->DrgName = "AMOXIL";
         });
       },
       Expect<TSearchToDoResponse>([](const auto& A) {
         ASSERT_EQ(A.SearchResults.size(), 1u);
         EXPECT_EQ(A.SearchResults[0].Id, 90001);
         ASSERT_NE(A.SearchResults[0].PendingNewRx, nullptr);
         EXPECT_EQ(A.SearchResults[0].PendingNewRx->DrgName, "AMOXIL");
       })},
      {"SearchAdtResponse",
       Search<TSearchAdtRequest>([](auto& R) { R.SearchCriteria->ExternalPatReference = "P1"; }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSearchAdtRequest, TSearchAdtResponse>([](const auto& Rq, auto& Rs) {
           // Results are given only when the reference matches, so an empty answer would show the
           // criterion had been lost.
           if (Rq.SearchCriteria->ExternalPatReference == "P1") Rs.SearchResults.emplace_back().Id = 55;
         });
       },
       Expect<TSearchAdtResponse>([](const auto& A) {
         ASSERT_EQ(A.SearchResults.size(), 1u);
         EXPECT_EQ(A.SearchResults[0].Id, 55);
       })},
      {"SearchDocResponse",
       Search<TSearchDocRequest>([](auto& R) {
         R.SearchCriteria->License1 = "88412";
         R.SearchCriteria->License1Specified = static_cast<StringComparisonOperator>(0);
       }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSearchDocRequest, TSearchDocResponse>([](const auto& Rq, auto& Rs) {
           TDoc& Doc = Rs.SearchResults.emplace_back();
           // The entry answers Id 310 only when the 0 set in the request arrives, and -1
           // otherwise.
           Doc.Id = Rq.SearchCriteria->License1Specified == 0 ? 310 : -1;
           Doc.License1 = Rq.SearchCriteria->License1;
           Doc.Licences.emplace_back().Licence = Rq.SearchCriteria->License1;
         });
       },
       Expect<TSearchDocResponse>([](const auto& A) {
         ASSERT_EQ(A.SearchResults.size(), 1u);
         EXPECT_EQ(A.SearchResults[0].Id, 310);
         ASSERT_EQ(A.SearchResults[0].Licences.size(), 1u);
         EXPECT_EQ(A.SearchResults[0].Licences[0].Licence, "88412");
       })},
      {"SearchDrgResponse",
       Search<TSearchDrgRequest>([](auto& R) {
         R.SearchCriteria->BrandName = "AMOXIL";
         R.SearchCriteria->BrandNameComparisonOperator = static_cast<StringComparisonOperator>(8);
         R.SearchOptions->IncludePacks = true;
       }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSearchDrgRequest, TSearchDrgResponse>([](const auto& Rq, auto& Rs) {
           TDrg& Drg = Rs.SearchResults.emplace_back();
           Drg.BrandName = Rq.SearchCriteria->BrandName;
           Drg.Packs.emplace_back().PackSize = 100;
         });
       },
       Expect<TSearchDrgResponse>([](const auto& A) {
         ASSERT_EQ(A.SearchResults.size(), 1u);
         EXPECT_EQ(A.SearchResults[0].BrandName, "AMOXIL");
         ASSERT_EQ(A.SearchResults[0].Packs.size(), 1u);
         // The integer 100 set in the table reads back as the double 100.0.
         EXPECT_EQ(A.SearchResults[0].Packs[0].PackSize, 100.0);
       })},
      {"SearchDrgMixResponse", Search<TSearchDrgMixRequest>([](auto&) {}),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSearchDrgMixRequest, TSearchDrgMixResponse>(
             [](const auto&, auto& Rs) { Rs.SearchResults.resize(3); });
       },
       Expect<TSearchDrgMixResponse>([](const auto& A) { EXPECT_EQ(A.SearchResults.size(), 3u); })},
      {"SearchScriptImageResponse",
       Search<TSearchScriptImageRequest>([](auto& R) { R.SearchCriteria->Id = 8; }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSearchScriptImageRequest, TSearchScriptImageResponse>(
             [](const auto& Rq, auto& Rs) {
               TScriptImage& Image = Rs.SearchResults.emplace_back();
               Image.Id = Rq.SearchCriteria->Id;
               // The request leaves IncludeScriptImageData as constructed, yet the check expects
               // the data, so a new options record arrives with this flag set.
               if (Rq.SearchOptions->IncludeScriptImageData) Image.ScriptImageData = {0x25, 0x50};
             });
       },
       Expect<TSearchScriptImageResponse>([](const auto& A) {
         ASSERT_EQ(A.SearchResults.size(), 1u);
         EXPECT_EQ(A.SearchResults[0].Id, 8);
         EXPECT_EQ(A.SearchResults[0].ScriptImageData, (TBytes{0x25, 0x50}));
       })},
      {"SubmitAdtResponse",
       Action<TSubmitAdtRequest>([](auto& D) {
         D.AdtType = adttypeAdtTypePatientAdmission;
         D.AdtPat.emplace_back().LastName = "Tremblay";
       }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TSubmitAdtRequest, TSubmitAdtResponse>([](const auto& Rq, auto& Rs) {
           Rs.ResponseData = std::make_unique<TSubmitAdtResponseData>();
           // Accepted only when exactly one AdtPat arrived in the request.
           Rs.ResponseData->IsAccepted = Rq.RequestData->AdtPat.size() == 1;
           Rs.ResponseData->AdtId = 700;
           Rs.ResponseData->AdtIdSpecified = true;
         });
       },
       Expect<TSubmitAdtResponse>([](const auto& A) {
         ASSERT_NE(A.ResponseData, nullptr);
         EXPECT_TRUE(A.ResponseData->IsAccepted);
         // This entry sets only IsAccepted and the id fields, so the accepted ResponseType
         // expected here does not come from the entry.
         EXPECT_EQ(A.ResponseData->ResponseType, submitadtresponsetypeSubmitAdtResponseTypeAccepted);
         EXPECT_EQ(A.ResponseData->AdtId, 700);
       })},
      {"CreateToDoNewRxResponse",
       Action<TCreateToDoNewRxRequest>([](auto& D) {
         D.PatId = 4711;
         D.PatIdSpecified = true;
         D.Sig = "1 CAP TID";
       }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TCreateToDoNewRxRequest, TCreateToDoNewRxResponse>(
             [](const auto& Rq, auto& Rs) {
               Rs.ResponseData = std::make_unique<TCreateToDoNewRxResponseData>();
               // IsAccepted mirrors PatIdSpecified, which the request sets to true.
               Rs.ResponseData->IsAccepted = Rq.RequestData->PatIdSpecified;
               Rs.ResponseData->ToDoId = 90001;
               Rs.ResponseData->ToDoIdSpecified = true;
             });
       },
       Expect<TCreateToDoNewRxResponse>([](const auto& A) {
         ASSERT_NE(A.ResponseData, nullptr);
         EXPECT_TRUE(A.ResponseData->IsAccepted);
         EXPECT_EQ(A.ResponseData->ToDoId, 90001);
       })},
      {"CreateScriptImageResponse",
       Action<TCreateScriptImageRequest>([](auto& D) {
         D.ScriptImage = {0x25, 0x50, 0x44, 0x46};
         D.ContentMimeType = "application/pdf";
       }),
       [](TFakeKrollResponder& Fake) {
         Fake.OnRequest<TCreateScriptImageRequest, TCreateScriptImageResponse>(
             [](const auto& Rq, auto& Rs) {
               Rs.ResponseData = std::make_unique<TCreateScriptImageResponseData>();
               // Accepted only if all four image bytes arrived.
               Rs.ResponseData->IsAccepted = Rq.RequestData->ScriptImage.size() == 4;
               Rs.ResponseData->ScriptImageId = 4242;
             });
       },
       Expect<TCreateScriptImageResponse>([](const auto& A) {
         ASSERT_NE(A.ResponseData, nullptr);
         EXPECT_TRUE(A.ResponseData->IsAccepted);
         EXPECT_EQ(A.ResponseData->ScriptImageId, 4242);
       })},
  };
  // Each exchange the fake knows needs one row, so adding an exchange without a row fails here.
  ASSERT_EQ(Cases.size(), TFakeKrollResponder::Exchanges().size());

  TFakeKrollResponder Fake;
  // Every entry is registered before any request is sent, so each answer comes from its own entry
  // whatever the order of the rows.
  for (const TExchangeCase& Row : Cases) Row.Table(Fake);
  int Sent = 0;
  for (const TExchangeCase& Row : Cases) {
    SCOPED_TRACE(Row.Response);
    // Sent is incremented as the Id is built: the first row ends in 10}, the second in 11}, and so
    // on, giving each frame a distinct Id.
    const std::string Id = "{00000000-0000-0000-0000-0000000000" + std::to_string(10 + Sent++) + "}";
    auto Request = Row.Request();
    // The frame goes to the fake as bytes, and the answer is read back under the expected response
    // name.
    auto Answer = ReadAnswer(Fake.Answer(RequestFrame(*Request, Id)), Id, Row.Response);
    ASSERT_NE(Answer, nullptr);
    Row.Check(*Answer);

    // The request is recorded as it arrived, decoded with the real message.
    const auto Received = Fake.Requests();
    ASSERT_EQ(Received.size(), static_cast<size_t>(Sent));
    EXPECT_EQ(Received.back().MessageId, Id);
    EXPECT_EQ(Received.back().MessageName, Request->NameOfProtoMessage());
    ASSERT_NE(Received.back().Message, nullptr);
    // Re-encoding the message the fake decoded must give the same bytes as the original, so
    // nothing was lost in decoding.
    EXPECT_EQ(Received.back().Message->Encode(), Request->Encode());
  }
  // RequestsOf filters the record by request type; the one creation sent is returned typed, so its
  // fields can be read directly.
  ASSERT_EQ(Fake.RequestsOf<TCreateToDoNewRxRequest>().size(), 1u);
  EXPECT_EQ(Fake.RequestsOf<TCreateToDoNewRxRequest>()[0]->RequestData->Sig, "1 CAP TID");
}

TEST(FakeKrollResponder, AKindWithoutAnEntryGetsItsResponseAtItsDefaults) {
  TFakeKrollResponder Fake;
  TSearchPatRequest Request;
  // With no entries in the table, the fake still answers each known request with its response
  // type.
  auto Answer = ReadAnswer(Fake.Answer(RequestFrame(Request, "a")), "a", "SearchPatResponse");
  ASSERT_NE(Answer, nullptr);
  EXPECT_TRUE(dynamic_cast<TSearchPatResponse&>(*Answer).SearchResults.empty());

  TCreateScriptImageRequest Create;
  Answer = ReadAnswer(Fake.Answer(RequestFrame(Create, "b")), "b", "CreateScriptImageResponse");
  ASSERT_NE(Answer, nullptr);
  // A creation answered at defaults carries no ResponseData at all.
  EXPECT_EQ(dynamic_cast<TCreateScriptImageResponse&>(*Answer).ResponseData, nullptr);
}

TEST(FakeKrollResponder, RefusalsComeBackAsErrorResponses) {
  TFakeKrollResponder Fake;
  // From now on, SearchDocRequest is answered with error number 200 and this text instead of a
  // response.
  Fake.FailRequest("SearchDocRequest", 200, "Store is offline");

  struct TRow {
    const char* Case;
    TBytes Frame;
    int32_t Number;
    const char* Text;
  };
  const TBytes Cut = {0x0A, 0x05, 0x08};  // criteria announced with 5 bytes, 1 sent
  // Every row uses Id "u", and each must come back as an ErrorResponse that still echoes the Id.
  const std::vector<TRow> Rows = {
      {"table entry", RequestFrame(TSearchDocRequest(), "u"), 200, "Store is offline"},
      {"unknown name", Frame("BadRequest", {}, "u"), test::kFakeKrollUnknownMessage,
       "Unknown message BadRequest"},
      // a registered message that no exchange starts with
      {"record name", Frame("Pat", {}, "u"), test::kFakeKrollUnknownMessage, "Unknown message Pat"},
      {"malformed content", Frame("SearchRxRequest", Cut, "u"), test::kFakeKrollMalformedMessage,
       "Malformed message SearchRxRequest: Invalid buffer"},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Case);
    auto Answer = ReadAnswer(Fake.Answer(Row.Frame), "u", "ErrorResponse");
    ASSERT_NE(Answer, nullptr);
    const auto& Error = dynamic_cast<TErrorResponse&>(*Answer);
    EXPECT_EQ(Error.ErrorNumber, Row.Number);
    EXPECT_EQ(Error.ErrorMessage, Row.Text);
  }
  // Every frame is on record; only the one that decoded carries its message.
  const auto Received = Fake.Requests();
  // All four refused frames were recorded.
  ASSERT_EQ(Received.size(), 4u);
  EXPECT_NE(Received[0].Message, nullptr);
  EXPECT_EQ(Received[1].Message, nullptr);
  EXPECT_EQ(Received[3].Message, nullptr);
  // Content that failed to decode is still kept as raw bytes.
  EXPECT_EQ(Received[3].Content, Cut);

  // Cleared, the entry gives way to the default answer.
  Fake.ClearAnswer("SearchDocRequest");
  // After clearing, a SearchDocRequest gets a default response again, not an error.
  EXPECT_NE(ReadAnswer(Fake.Answer(RequestFrame(TSearchDocRequest(), "u")), "u", "SearchDocResponse"),
            nullptr);
}

TEST(FakeKrollResponder, OnlyRealExchangesCanBeTabled) {
  TFakeKrollResponder Fake;
  auto Mismatch = [&] {
    // The response type does not belong to this request's exchange, so registering it throws
    // std::logic_error.
    Fake.OnRequest<TSearchDocRequest, TSearchDrgResponse>([](const auto&, auto&) {});
  };
  EXPECT_THROW(Mismatch(), std::logic_error);
  // A name that starts no exchange cannot be failed either, even when it is a registered message.
  EXPECT_THROW(Fake.FailRequest("Pat", 1, "x"), std::logic_error);
}

}  // namespace orv
