#include "kroll/KrollBackend.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "kroll/KrollBackendDirect.h"
#include "kroll/KrollBackendHttp.h"
#include "kroll/link/KrollConn.h"

namespace orv {

namespace {

// The single record behind GetUplinkSettings, SetUplinkSettings and UpdateUplinkSettings; each
// read returns a whole snapshot.
TSettingsRecord<TUplinkSettings> GSettings;

std::string Trimmed(std::string_view Text) { return std::string(TrimBlanks(Text)); }

// The trimmed attribute value; "" when the attribute is absent.
std::string Attr(const pugi::xml_node& Row, const char* Name) {
  return Trimmed(Row.attribute(Name).value());
}

// ExtractTodoInfo relies on this to return false, with Info still empty, before it builds any
// JSON.
bool HasRows(const pugi::xml_document* Reply) {
  return Reply != nullptr && Reply->document_element() && !Reply->select_nodes("//row").empty();
}

// The to-do id at the end of an outcome message such as "ACCEPTED/.../4711": the last
// piece after a "/" that is a whole number; "" when the message has no "/".
std::string TodoIdFromMessage(const std::string& Message) {
  if (Message.find('/') == std::string::npos) return {};
  std::vector<std::string> Pieces;
  size_t Start = 0;
  // Splits at every "/", so "ACCEPTED/12/4711" gives the pieces "ACCEPTED", "12" and "4711".
  for (size_t Slash; (Slash = Message.find('/', Start)) != std::string::npos; Start = Slash + 1) {
    Pieces.push_back(Message.substr(Start, Slash - Start));
  }
  Pieces.push_back(Message.substr(Start));
  // The scan starts from the last piece: "ACCEPTED/12/4711" gives "4711", and "ACCEPTED/4711/x"
  // also gives "4711" because "x" is not a number.
  for (auto Piece = Pieces.rbegin(); Piece != Pieces.rend(); ++Piece) {
    int64_t Number = 0;
    if (!Trimmed(*Piece).empty() && TryReadInteger(*Piece, Number)) return Trimmed(*Piece);
  }
  return {};
}

// The text of a JSON value: a string as it stands, a number as written; "" otherwise (unlike
// JsonScalarText, a Boolean too).
std::string JsonValueText(const nlohmann::ordered_json& Value) {
  if (Value.is_string()) return Value.get<std::string>();
  // dump writes the number in JSON form, so 4711 becomes "4711".
  if (Value.is_number()) return Value.dump();
  return {};
}

// Holds to-do ids in the order first met, with no repeats.
class TTodoIdList {
 public:
  // Takes trimmed whole numbers above 0, each once.
  void Add(const std::string& Id) {
    int64_t Number = 0;
    const std::string Clean = Trimmed(Id);
    if (!TryReadInteger(Clean, Number) || Number <= 0) return;
    if (std::find(FIds.begin(), FIds.end(), Clean) == FIds.end()) FIds.push_back(Clean);
  }
  std::string Joined() const {
    std::string Out;
    // Yields "4711,4712", with no leading or trailing comma.
    for (const std::string& Id : FIds) Out += (Out.empty() ? "" : ",") + Id;
    return Out;
  }

 private:
  std::vector<std::string> FIds;
};

}  // namespace

TUplinkSettings GetUplinkSettings() {
  return GSettings.Get();
}

void SetUplinkSettings(const TUplinkSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateUplinkSettings(const std::function<void(TUplinkSettings&)>& Change) {
  GSettings.Update(Change);
}

TUplinkMode ParseUplinkMode(std::string_view Text, TUplinkMode Fallback) {
  std::string Mode = Trimmed(Text);
  // Only ASCII 'A'..'Z' are lowered; every other byte passes through unchanged.
  std::transform(Mode.begin(), Mode.end(), Mode.begin(), [](unsigned char Ch) {
    return (Ch >= 'A' && Ch <= 'Z') ? static_cast<char>(Ch + 32) : Ch;
  });
  for (const char* Name : {"pellwire", "pell_wire", "pell-wire", "http", "https", "rest"}) {
    if (Mode == Name) return TUplinkMode::Pellwire;
  }
  for (const char* Name : {"direct", "kroll", "native", "inprocess", "in-process"}) {
    if (Mode == Name) return TUplinkMode::Direct;
  }
  if (Mode == "auto") return TUplinkMode::Auto;
  return Fallback;
}

TUplinkMode ResolveAutoUplinkMode() {
  // The host is checked first, so Auto picks Direct when both host and relay URL are set, and also
  // when neither is set.
  if (!Trimmed(GetKrollLinkSettings().Host).empty()) return TUplinkMode::Direct;
  if (!Trimmed(GetRelaySettings().Url).empty()) return TUplinkMode::Pellwire;
  return TUplinkMode::Direct;
}

std::string UplinkModeName(TUplinkMode Mode) {
  switch (Mode) {
    case TUplinkMode::Pellwire:
      return "pellwire";
    case TUplinkMode::Auto:
      return "auto";
    default:
      return "direct";
  }
}

TUplinkMode EffectiveUplinkMode() {
  const TUplinkMode Mode = GetUplinkSettings().UplinkMode;
  // Auto is resolved on every call, so a change to the link settings changes its target without
  // touching the uplink record.
  return Mode == TUplinkMode::Auto ? ResolveAutoUplinkMode() : Mode;
}

std::string DescribeUplinkBackend() {
  return EffectiveUplinkMode() == TUplinkMode::Pellwire ? DescribePellwire()
                                                        : DescribeDirectKroll();
}

void SendNewRxAsync(const std::string& StoreTelephone, const std::string& RxType,
                    const std::string& Report, const TBytes& Image, int32_t ExistingImageId,
                    const std::string& DocumentID, int32_t RowId, TKrollResponseHandler Handler) {
  // The relay takes the store telephone, Rx type and row id but no existing image id; the direct
  // link takes the existing image id and none of those three.
  if (EffectiveUplinkMode() == TUplinkMode::Pellwire) {
    HttpSendNewRxAsync(StoreTelephone, RxType, Report, Image, DocumentID, RowId,
                       std::move(Handler));
  } else {
    DirectSendNewRxAsync(Report, Image, ExistingImageId, DocumentID, std::move(Handler));
  }
}

bool LookupTodo(const std::string& TodoIdText, const std::string& RxNumText, bool Flag,
                TXmlDocumentPtr& Reply, std::string& ErrorText) {
  // Reply is cleared first, so a refused or failed lookup never leaves an earlier document behind.
  Reply.reset();
  if (EffectiveUplinkMode() == TUplinkMode::Pellwire) {
    ErrorText = "ToDo reconciliation requires the direct Kroll link ([kroll] uplink_mode = direct)";
    return false;
  }
  ErrorText.clear();
  DirectLookupTodoXml(TodoIdText, RxNumText, Flag, Reply, ErrorText);
  // Success is judged only by whether the direct lookup left an error text; the reply's content is
  // not checked here.
  return ErrorText.empty();
}

std::string DescribeReplyRow(const pugi::xml_node& Row) {
  return Format("requestid=%s din=%s insertstatus=%s message=%s", Attr(Row, "requestid"),
                Attr(Row, "din"), Attr(Row, "insertstatus"), Attr(Row, "message"));
}

bool IsRowAccepted(std::string_view InsertStatus, std::string_view Message) {
  const std::string Status = UpperAscii(Trimmed(InsertStatus));
  if (Status == "A" || Status == "ACCEPTED") return true;
  // The message counts only when the status is empty: status "R" with message "ACCEPTED" is
  // rejected.
  return Status.empty() && UpperAscii(Trimmed(Message)) == "ACCEPTED";
}

bool IsReplyAccepted(const pugi::xml_document* Reply, std::string& Summary) {
  if (Reply == nullptr) {
    Summary = "No XML response returned";
    return false;
  }
  if (!Reply->document_element()) {
    Summary = "XML response has no document element";
    return false;
  }
  const pugi::xpath_node_set Rows = Reply->select_nodes("//row");
  if (Rows.empty()) {
    Summary = "XML response contains no row nodes";
    return false;
  }
  // Every row is described, even after a rejection. For example, rows "A" and "R" give "Rejected:
  // requestid=... ; requestid=...".
  bool Accepted = true;
  std::string Described;
  for (const pugi::xpath_node& Row : Rows) {
    if (!Described.empty()) Described += "; ";
    Described += DescribeReplyRow(Row.node());
    if (!IsRowAccepted(Attr(Row.node(), "insertstatus"), Attr(Row.node(), "message")))
      Accepted = false;
  }
  Summary = (Accepted ? "Accepted: " : "Rejected: ") + Described;
  return Accepted;
}

int32_t ReplyImageId(const pugi::xml_document* Reply) {
  if (Reply == nullptr) return 0;
  for (const pugi::xpath_node& Row : Reply->select_nodes("//row")) {
    int64_t Id = 0;
    // Values that are not numbers, or fall outside 1..INT32_MAX, are skipped and the next row is
    // tried.
    if (TryReadInteger(Attr(Row.node(), "imageid"), Id) && Id > 0 && Id <= INT32_MAX) {
      return static_cast<int32_t>(Id);
    }
  }
  return 0;
}

bool ExtractTodoInfo(const pugi::xml_document* Reply, TTodoInfo& Info) {
  // Info is reset first, so a false return from HasRows leaves it empty.
  Info = TTodoInfo();
  if (!HasRows(Reply)) return false;
  using TJson = nlohmann::ordered_json;
  bool Carried = false;
  TTodoIdList Ids;
  TJson Todos = TJson::array();
  TJson Rows = TJson::array();
  auto AddReviewNote = [&](const std::string& Note) {
    Info.Review = true;
    Info.ReviewMessage = Trimmed(Info.ReviewMessage + Note);
  };
  for (const pugi::xpath_node& Node : Reply->select_nodes("//row")) {
    const pugi::xml_node Row = Node.node();
    const std::string RequestId = Attr(Row, "requestid");
    const std::string Din = Attr(Row, "din");
    const std::string InsertStatus = Attr(Row, "insertstatus");
    std::string TodoId = Attr(Row, "todoid");
    std::string WorkOrderId = Attr(Row, "workorderid");
    // When both spellings are present, "workorderid" wins.
    if (WorkOrderId.empty()) WorkOrderId = Attr(Row, "work_order_id");
    const std::string TodoJsonText = Attr(Row, "todojson");
    const std::string Message = Attr(Row, "message");
    const bool Accepted = IsRowAccepted(InsertStatus, Message);
    if (TodoId.empty() && !Message.empty()) TodoId = TodoIdFromMessage(Message);

    const bool CarriesTodo = !TodoId.empty() || !TodoJsonText.empty();
    if (CarriesTodo) Carried = true;

    TJson RowInfo = TJson::object();
    RowInfo["requestid"] = RequestId;
    RowInfo["din"] = Din;
    RowInfo["insertstatus"] = InsertStatus;
    RowInfo["todoid"] = TodoId;
    RowInfo["workorderid"] = WorkOrderId;
    RowInfo["message"] = Message;
    RowInfo["todojson_valid"] = false;

    bool ValidObject = false;
    if (!TodoJsonText.empty()) {
      std::string ParseError;
      TJson Parsed = ParseJsonText(TodoJsonText, &ParseError);
      if (Parsed.is_discarded()) {
        AddReviewNote(" invalid todojson for requestid=" + RequestId + ": " + ParseError + ";");
      } else if (!Parsed.is_object()) {
        AddReviewNote(" invalid todojson for requestid=" + RequestId + ";");
      } else {
        if (TodoId.empty() && Parsed.contains("todoid"))
          TodoId = Trimmed(JsonValueText(Parsed["todoid"]));
        // Row attributes fill only the keys the parsed to-do lacks, so its own values are never
        // overwritten; empty attributes are not added.
        for (const auto& [Key, Value] :
             {std::pair<const char*, const std::string*>{"requestid", &RequestId},
              {"insertstatus", &InsertStatus},
              {"message", &Message},
              {"din", &Din},
              {"workorderid", &WorkOrderId}}) {
          if (!Parsed.contains(Key) && !Value->empty()) Parsed[Key] = *Value;
        }
        Ids.Add(TodoId);
        RowInfo.erase("todoid");
        RowInfo.erase("todojson_valid");
        RowInfo["todoid"] = TodoId;
        RowInfo["todojson_valid"] = true;
        Todos.push_back(std::move(Parsed));
        ValidObject = true;
      }
    }
    Rows.push_back(std::move(RowInfo));
    // A repeat of the id added above is ignored by TTodoIdList, so each id is listed once.
    if (!TodoId.empty()) Ids.Add(TodoId);
    if (CarriesTodo && TodoJsonText.empty())
      AddReviewNote(" missing todojson for requestid=" + RequestId + ";");
    // A row that names a to-do but has no usable JSON object (missing, unparsable or not an
    // object) still gets an entry, flagged review_required.
    if (CarriesTodo && !ValidObject) {
      TJson Placeholder = TJson::object();
      Placeholder["todoid"] = TodoId;
      Placeholder["accepted"] = Accepted;
      Placeholder["requestid"] = RequestId;
      Placeholder["din"] = Din;
      Placeholder["workorderid"] = WorkOrderId;
      Placeholder["insertstatus"] = InsertStatus;
      Placeholder["message"] = Message;
      Placeholder["todojson_valid"] = false;
      Placeholder["review_required"] = true;
      Todos.push_back(std::move(Placeholder));
    }
  }
  Info.TodoIds = Ids.Joined();
  TJson Summary = TJson::object();
  Summary["todoids"] = Info.TodoIds;
  Summary["review_required"] = Info.Review;
  Summary["review_message"] = Info.ReviewMessage;
  Summary["todos"] = std::move(Todos);
  Summary["rows"] = std::move(Rows);
  Info.TodoJson = ToAsciiJson(Summary);
  // Info is filled for every reply that has rows, even when no row carried a to-do and this
  // returns false.
  return Carried;
}

}  // namespace orv
