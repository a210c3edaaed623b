/*
 * Each handler installed on the fake responder answers one Kroll message type from this fixture's
 * maps and vectors. A lookup copies the matching catalogue entry into the response's search
 * results, and leaves them empty when nothing matches. SetUp builds the server, an unconnected box
 * aimed at it and the handlers, in that order; the handlers capture this, so they read whatever
 * the test has stored by the time a request arrives. CreateCount numbers the creation requests and
 * so picks each one's outcome. The log callback only appends, so LogLines grows over every run
 * within a test.
 */
#pragma once
// A fixture for the Rx lookups and the to-do creation: a fake Kroll server over TLS
// with a small catalogue (patients, prescribers, drugs, Rx records and to-dos, looked up
// by id as Kroll does), a client box connected to it, and the log lines the code under
// test reported. Each creation request is answered by the next entry of CreateOutcomes
// (accepted by default).
//
// Tests fill the catalogue before the first exchange; the server's thread only reads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeKrollServer.h"
#include "kroll/KrollApiUtils.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/link/KrollBox.h"

namespace orv::test {

struct TFakeName {
  std::string Last;
  std::string First;
};

struct TFakeDrug {
  std::string Brand;
  std::string Generic;
  std::string Din;
  std::string Strength;
  double PackSize = 0;  // above 0: one active pack of this size, well stocked
};

struct TFakeRx {
  int32_t Id = 0;
  int32_t RxNum = 0;
  int32_t PatId = 0;
  int32_t DocId = 0;
  int32_t DrgId = 0;
  double FillDate = 0;
  TRxStatus Status = rxstatusRxStatusFill;
  bool Inactive = false;
  int32_t CopiedTo = 0;
  bool CopiedToSpecified = false;
};

// How the fake answers one CreateToDoNewRx request.
struct TCreateOutcome {
  // Accept and Reject both send response data that differs only in IsAccepted. NoResponseData
  // answers with none. ErrorAnswer throws a Kroll error with code 42 and "Store is closed".
  // DropLink throws the fake's drop-link exception instead of answering.
  enum TKind { Accept, Reject, NoResponseData, ErrorAnswer, DropLink } Kind = Accept;
  int32_t ToDoId = 0;
  // Sent as ResponseType whether the to-do is accepted or rejected.
  TCreateToDoNewRxResponseType Type{};
};

class TKrollLinkFixture : public ::testing::Test {
 protected:
  // A test may call this again for a fresh server and box. The catalogue, CreateOutcomes and
  // LogLines are not cleared by it, but the request log belongs to the new server.
  void SetUp() override {
    Server = std::make_unique<TFakeKrollServer>(LookupCertificates());
    Box = MakeLookupBox(Server->Address());
    InstallAnswers();
  }

  // Always the responder of the current Server, so after a second SetUp its request lists start
  // empty.
  TFakeKrollResponder& Kroll() { return Server->Responder(); }

  KrollLogProc LogProc() {
    return [this](const std::string& Line) { LogLines.push_back(Line); };
  }
  // Needs an exact, whole-line match.
  bool Logged(const std::string& Line) const {
    return std::find(LogLines.begin(), LogLines.end(), Line) != LogLines.end();
  }
  // rfind from position 0 only matches the prefix at the start of a line, never further in.
  bool LoggedStart(const std::string& Prefix) const {
    return std::any_of(LogLines.begin(), LogLines.end(),
                       [&](const std::string& Line) { return Line.rfind(Prefix, 0) == 0; });
  }

  std::map<int32_t, TFakeName> Patients;
  std::map<int32_t, TFakeName> Doctors;
  std::map<int32_t, TFakeDrug> Drugs;
  std::map<std::string, int32_t> DrugsByBrand;  // brand-name search text -> drug id
  std::vector<TFakeRx> RxRecords;
  std::map<int32_t, int32_t> TodoWorkOrders;  // to-do id -> work order
  std::vector<TCreateOutcome> CreateOutcomes;
  // Incremented by the create handler on the server's thread. Tests reset it to 0 when they
  // rebuild the server, so outcomes are picked from the first entry again.
  std::atomic<int> CreateCount{0};

  std::vector<std::string> LogLines;
  std::unique_ptr<TFakeKrollServer> Server;
  std::unique_ptr<TKrollBox> Box;  // after Server: freed first

 private:
  // The handlers only fill Response; an early return sends an answer with no search results.
  void InstallAnswers() {
    Kroll().OnRequest<TSearchPatRequest, TSearchPatResponse>(
        [this](const auto& Request, auto& Response) {
          // A request without criteria looks up id 0. For example, id 501 with Patients[501] =
          // {"Smith", "Jane"} gives one result with LastName "Smith".
          auto Found = Patients.find(Request.SearchCriteria ? Request.SearchCriteria->Id : 0);
          if (Found == Patients.end()) return;
          TPat& Pat = Response.SearchResults.emplace_back();
          Pat.Id = Found->first;
          Pat.LastName = Found->second.Last;
          Pat.FirstName = Found->second.First;
        });
    Kroll().OnRequest<TSearchDocRequest, TSearchDocResponse>(
        [this](const auto& Request, auto& Response) {
          auto Found = Doctors.find(Request.SearchCriteria ? Request.SearchCriteria->Id : 0);
          if (Found == Doctors.end()) return;
          TDoc& Doc = Response.SearchResults.emplace_back();
          Doc.Id = Found->first;
          Doc.LastName = Found->second.Last;
          Doc.FirstName = Found->second.First;
        });
    Kroll().OnRequest<TSearchDrgRequest, TSearchDrgResponse>(
        [this](const auto& Request, auto& Response) {
          if (!Request.SearchCriteria) return;
          int32_t Id = Request.SearchCriteria->Id;
          // Without an id, the brand text must equal a DrugsByBrand key exactly: "LIPITOR" finds
          // 950, while "Lipitor" finds nothing.
          if (!Request.SearchCriteria->IdSpecified) {
            auto ByBrand = DrugsByBrand.find(Request.SearchCriteria->BrandName);
            if (ByBrand == DrugsByBrand.end()) return;
            Id = ByBrand->second;
          }
          auto Found = Drugs.find(Id);
          if (Found == Drugs.end()) return;
          TDrg& Drg = Response.SearchResults.emplace_back();
          Drg.Id = Found->first;
          Drg.BrandName = Found->second.Brand;
          Drg.GenericName = Found->second.Generic;
          Drg.Din = Found->second.Din;
          Drg.Strength = Found->second.Strength;
          // A pack size of 0 leaves the drug with no packs at all.
          if (Found->second.PackSize > 0) {
            TDrgPack& Pack = Drg.Packs.emplace_back();
            Pack.Active = true;
            Pack.PackSize = Found->second.PackSize;
            Pack.OnHandQty = 1000;
          }
        });
    Kroll().OnRequest<TSearchRxRequest, TSearchRxResponse>(
        [this](const auto& Request, auto& Response) {
          if (!Request.SearchCriteria) return;
          const TRxSearchCriteria& Criteria = *Request.SearchCriteria;
          for (const TFakeRx& Stored : RxRecords) {
            // Each filter only applies when its Specified flag is set. With neither set, every
            // stored record is returned in vector order.
            if (Criteria.RxNumSpecified && Stored.RxNum != Criteria.RxNum) continue;
            if (Criteria.PatIdSpecified && Stored.PatId != Criteria.PatId) continue;
            TRx& Rx = Response.SearchResults.emplace_back();
            Rx.Id = Stored.Id;
            Rx.RxNum = Stored.RxNum;
            Rx.PatId = Stored.PatId;
            Rx.DocId = Stored.DocId;
            Rx.DrgId = Stored.DrgId;
            Rx.FillDate = Stored.FillDate;
            Rx.Status = Stored.Status;
            Rx.Inactive = Stored.Inactive;
            Rx.CopiedTo = Stored.CopiedTo;
            Rx.CopiedToSpecified = Stored.CopiedToSpecified;
          }
        });
    Kroll().OnRequest<TSearchToDoRequest, TSearchToDoResponse>(
        [this](const auto& Request, auto& Response) {
          if (!Request.SearchCriteria) return;
          auto Found = TodoWorkOrders.find(Request.SearchCriteria->Id);
          if (Found == TodoWorkOrders.end()) return;
          TToDo& Todo = Response.SearchResults.emplace_back();
          Todo.Id = Found->first;
          Todo.WorkOrderId = Found->second;
          // Always specified, even when the stored work order is 0.
          Todo.WorkOrderIdSpecified = true;
        });
    Kroll().OnRequest<TCreateToDoNewRxRequest, TCreateToDoNewRxResponse>(
        [this](const auto&, auto& Response) {
          // Post-increment, so the first request uses index 0.
          const size_t Index = static_cast<size_t>(CreateCount++);
          // Past the end of CreateOutcomes a request is accepted with id 7000 plus its index; the
          // third request with two outcomes listed gets 7002.
          const TCreateOutcome Outcome =
              Index < CreateOutcomes.size()
                  ? CreateOutcomes[Index]
                  : TCreateOutcome{TCreateOutcome::Accept, 7000 + static_cast<int32_t>(Index)};
          switch (Outcome.Kind) {
            case TCreateOutcome::NoResponseData:
              return;
            case TCreateOutcome::ErrorAnswer:
              throw TFakeKrollErrorAnswer{42, "Store is closed"};
            case TCreateOutcome::DropLink:
              throw EFakeKrollDropLink();
            default:
              break;
          }
          // Reached only for Accept and Reject, since the other kinds return or throw above.
          Response.ResponseData = std::make_unique<TCreateToDoNewRxResponseData>();
          Response.ResponseData->IsAccepted = Outcome.Kind == TCreateOutcome::Accept;
          Response.ResponseData->ResponseType = Outcome.Type;
          Response.ResponseData->ToDoId = Outcome.ToDoId;
          Response.ResponseData->ToDoIdSpecified = Outcome.ToDoId != 0;
        });
  }
};

}  // namespace orv::test
