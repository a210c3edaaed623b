#include "kroll/KrollNewRx.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <memory>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/link/KrollBox.h"

namespace orv {

namespace {

std::string Trimmed(std::string_view Text) {
  size_t First = 0;
  size_t Last = Text.size();
  while (First < Last && static_cast<unsigned char>(Text[First]) <= ' ') ++First;
  while (Last > First && static_cast<unsigned char>(Text[Last - 1]) <= ' ') --Last;
  return std::string(Text.substr(First, Last - First));
}

bool IsNumberChar(char Ch) { return (Ch >= '0' && Ch <= '9') || Ch == '+' || Ch == ',' || Ch == '-' || Ch == '.'; }

// A whole run as a decimal number with "." as the point: an optional sign, digits with at
// most one point. False with the reason otherwise.
bool ConvertRun(const std::string& Run, double& Value, std::string& Reason) {
  const char* First = Run.data();
  const char* Last = Run.data() + Run.size();
  if (*First == '+') ++First;
  double Parsed = 0;
  const bool Starts = First != Last && (*First == '-' || *First == '.' || (*First >= '0' && *First <= '9')) &&
                      (Run[0] != '+' || *First != '-');
  if (Starts) {
    const auto [End, Error] = std::from_chars(First, Last, Parsed, std::chars_format::fixed);
    if (Error == std::errc() && End == Last && std::isfinite(Parsed)) {
      Value = Parsed;
      return true;
    }
  }
  Reason = "'" + Run + "' is not a valid floating point value";
  return false;
}

}  // namespace

int32_t LookupTodoWorkOrder(TNewRxCreation& State, int32_t TodoId) {
  if (TodoId <= 0) return 0;
  try {
    TSearchToDoRequest Request;
    Request.SearchCriteria = std::make_unique<TToDoSearchCriteria>();
    Request.SearchCriteria->Id = TodoId;
    Request.SearchCriteria->IdSpecified = true;
    Request.SearchOptions = std::make_unique<TToDoSearchOptions>();
    Request.SearchOptions->IncludePendingNewRx = true;
    if (State.Box == nullptr || State.Box->BlockingConnect() != 1) return 0;
    const std::unique_ptr<TProtoMessage> Answer = State.Box->SendAndGetResponse(Request);
    const auto* Found = dynamic_cast<const TSearchToDoResponse*>(Answer.get());
    if (Found == nullptr) return 0;
    for (const TToDo& Todo : Found->SearchResults) {
      if (Todo.Id == TodoId && Todo.WorkOrderId > 0) return Todo.WorkOrderId;
    }
    return 0;
  } catch (const std::exception& Error) {
    State.Log("newrx todo WorkOrderId lookup failed todoid=" + std::to_string(TodoId) + ": " + Error.what());
    return 0;
  }
}

double ParseNumber(std::string_view Text, double Default, const KrollLogProc& Log) {
  std::string Work = Trimmed(Text);
  if (Work.empty()) return Default;
  std::string Upper = Work;
  for (char& Ch : Upper) Ch = static_cast<char>(Ch >= 'a' && Ch <= 'z' ? Ch - 32 : Ch);
  if (Upper == "NULL") return Default;
  if (Work.size() >= 2 && ((Work.front() == '"' && Work.back() == '"') || (Work.front() == '\'' && Work.back() == '\''))) {
    Work = Work.substr(1, Work.size() - 2);
  }
  const size_t Colon = Work.find(':');
  if (Colon != std::string::npos) Work.erase(0, Colon + 1);

  size_t Start = 0;
  while (Start < Work.size() && !IsNumberChar(Work[Start])) ++Start;
  size_t End = Start;
  while (End < Work.size() && IsNumberChar(Work[End])) ++End;
  std::string Run = Work.substr(Start, End - Start);
  if (Run.empty()) return Default;
  for (char& Ch : Run) {
    if (Ch == ',') Ch = '.';
  }
  double Value = 0;
  std::string Reason;
  if (ConvertRun(Run, Value, Reason)) return Value;
  if (Log) Log("Invalid numeric value \"" + std::string(Text) + "\": " + Reason);
  return Default;
}

}  // namespace orv
