#include "kroll/RxReconcileCompare.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/JsonText.h"
#include "core/MiscUtils.h"

namespace orv {

namespace {

using TOrderedJson = nlohmann::ordered_json;

std::string Trimmed(std::string_view Text) { return std::string(TrimBlanks(Text)); }

// A copy of the "todos" element whose "todoid" is TodoId; nullopt when there is none.
std::optional<TOrderedJson> FindSentTodo(std::string_view TodoJson, std::string_view TodoId) {
  const std::string Id = Trimmed(TodoId);
  // An empty id or an empty summary gives nullopt without parsing; every entry then sees empty
  // sent values, so its status is "unknown" or "assigned".
  if (Id.empty() || TrimBlanks(TodoJson).empty()) return std::nullopt;
  const TOrderedJson Summary = ParseJsonText(TodoJson);
  if (!Summary.is_object()) return std::nullopt;
  const auto Todos = Summary.find("todos");
  if (Todos == Summary.end() || !Todos->is_array()) return std::nullopt;
  for (const TOrderedJson& Todo : *Todos) {
    if (!Todo.is_object()) continue;
    const auto Found = Todo.find("todoid");
    // Ids are matched as trimmed scalar text, and the first matching element wins.
    if (Found != Todo.end() && Trimmed(JsonScalarText(*Found)) == Id) return Todo;
  }
  return std::nullopt;
}

// A filled value: the attribute's text, trimmed; "0" counts as empty.
std::string TodoAttrText(const pugi::xml_node& Node, const char* Name) {
  std::string Text = Trimmed(Node.attribute(Name).value());
  // Both an attribute of "0" and a missing attribute give empty text, so either one leads to
  // status "unknown".
  return Text == "0" ? std::string() : Text;
}

// The whole text as a number with "." as decimal separator, in no locale.
std::optional<double> ParseNumber(std::string_view Text) {
  Text = TrimBlanks(Text);
  double Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // The whole trimmed text must be consumed, so "1,5" stops at the comma and is rejected;
  // NumbersEqual turns commas into dots before calling here.
  if (Error != std::errc() || End != Text.data() + Text.size() || Text.empty()) return std::nullopt;
  return Value;
}

std::string CompareFieldStatus(const std::string& Sent, const std::string& Filled, bool Numeric) {
  // An empty filled value is checked first, so both sides empty gives "unknown". In numeric mode,
  // text that does not parse never compares equal: "abc" against "abc" gives "changed".
  if (Filled.empty()) return "unknown";
  if (Sent.empty()) return "assigned";
  const bool Same = Numeric ? NumbersEqual(Sent, Filled) : SameTextIgnoringCase(Sent, Filled);
  return Same ? "same" : "changed";
}

// The nearest integer, a half to the even neighbour.
double RoundHalfEven(double Value) {
  const double Floor = std::floor(Value);
  const double Fraction = Value - Floor;
  // For 2.5 the floor 2 is even, so the result is 2; for 3.5 the floor 3 is odd, so it is 4. For
  // -0.5 the floor is -1 with fraction 0.5, and fmod(-1,2) is -1, so the result is 0.
  if (Fraction > 0.5 || (Fraction == 0.5 && std::fmod(Floor, 2.0) != 0.0)) return Floor + 1;
  return Floor;
}

struct TComparison {
  TOrderedJson Fields = TOrderedJson::array();
  int ChangedCount = 0;

  // Extras: members written between "sent_text" and "filled", each only when not empty.
  void AddFieldEntry(const char* Name, const std::string& Label, const std::string& Sent,
                     const std::string& SentText, const std::string& Filled,
                     const std::string& Status,
                     const std::vector<std::pair<const char*, std::string>>& Extras = {}) {
    TOrderedJson Entry = TOrderedJson::object();
    Entry["name"] = Name;
    Entry["label"] = Label;
    Entry["sent"] = Sent;
    // sent_text is kept only when it adds something; for example, a drug name equal to the drug id
    // is left out.
    if (!SentText.empty() && SentText != Sent) Entry["sent_text"] = SentText;
    for (const auto& [Key, Value] : Extras) {
      if (!Value.empty()) Entry[Key] = Value;
    }
    Entry["filled"] = Filled;
    Entry["status"] = Status;
    // Only "changed" is counted; "assigned" and "unknown" do not add to changed_count.
    if (Status == "changed") ++ChangedCount;
    Fields.push_back(std::move(Entry));
  }
};

class TComparer {
 public:
  // A to-do that was not found becomes a null JSON, which JsonSpecifiedText reads as empty for
  // every key.
  TComparer(const std::optional<TOrderedJson>& Sent, const pugi::xml_node& Node)
      : FSent(Sent ? *Sent : TOrderedJson()), FNode(Node) {}

  void CompareField(const char* Name, const char* Label, const char* SentKey,
                    const char* SentTextKey, const char* FilledAttr, bool Numeric) {
    const std::string Sent = SentValue(SentKey);
    const std::string Filled = TodoAttrText(FNode, FilledAttr);
    FOut.AddFieldEntry(Name, Label, Sent, SentTextKey ? SentValue(SentTextKey) : std::string(),
                       Filled, CompareFieldStatus(Sent, Filled, Numeric));
  }

  void CompareDrug() {
    const std::string DrugId = SentValue("drgid");
    const std::string MixId = SentValue("mixid");
    const std::string Din = SentValue("din");
    std::string DrugName = SentValue("drugname");
    // A name "X" with DIN "123" becomes "X (DIN 123)"; with an empty name, the trim leaves "(DIN
    // 123)".
    if (!Din.empty()) DrugName = Trimmed(DrugName + " (DIN " + Din + ")");
    const std::string FilledMixId = TodoAttrText(FNode, "filledmixid");
    const std::vector<std::pair<const char*, std::string>> Extras = {
        {"sent_mixid", MixId}, {"filled_mixid", FilledMixId}, {"sent_din", Din}};
    // When either side has a mix id, the mix ids are compared and the drug ids are not. A sent
    // drgid with a filled mix id therefore compares an empty sent mix id and gives "assigned".
    if (!MixId.empty() || !FilledMixId.empty()) {
      FOut.AddFieldEntry("drug", "Drug (mix)", MixId, DrugName, FilledMixId,
                         CompareFieldStatus(MixId, FilledMixId, false), Extras);
    } else {
      const std::string FilledDrugId = TodoAttrText(FNode, "filleddrgid");
      FOut.AddFieldEntry("drug", "Drug", DrugId, DrugName, FilledDrugId,
                         CompareFieldStatus(DrugId, FilledDrugId, false), Extras);
    }
  }

  // The filled refills are the authorized quantity in fills of the dispensed one, less
  // the first fill.
  void CompareRefills() {
    std::string Filled;
    const auto Qty = ParseNumber(TodoAttrText(FNode, "filledqty"));
    const auto Authorized = ParseNumber(TodoAttrText(FNode, "filledauthorizedqty"));
    // The check Qty > 0 prevents a division by zero. When the filled qty is larger than the
    // authorized qty, nothing is derived and the status becomes "unknown".
    if (Qty && Authorized && *Qty > 0 && *Qty <= *Authorized) {
      // Kroll's numbers may read as "inf" or 1e300: such a count is not a number of fills.
      const double Fills = RoundHalfEven(*Authorized / *Qty);
      // Example: authorized 90 over qty 30 gives 3 fills, so "2" refills. Because Qty ≤
      // Authorized, Fills is at least 1 and the result is never negative.
      if (std::isfinite(Fills) && Fills < 1e9) Filled = std::to_string(static_cast<long long>(Fills) - 1);
    }
    const std::string Sent = SentValue("refills");
    FOut.AddFieldEntry("refills", "Refills", Sent, {}, Filled,
                       CompareFieldStatus(Sent, Filled, true));
  }

  void CompareSig() {
    const std::string Sig = SentValue("sig");
    const std::string Expansion = SentValue("sigexpansion");
    const std::string FilledSig = TodoAttrText(FNode, "filledsig");
    const std::string FilledExpansion = TodoAttrText(FNode, "filledsigexpansion");
    std::string Status;
    // Sig and expansion count as one field. It is "same" when any non-empty sent text matches any
    // non-empty filled text after normalizing, so a sent sig "take 1" matches a filled expansion
    // "TAKE  1".
    if (FilledSig.empty() && FilledExpansion.empty()) {
      Status = "unknown";
    } else if (Sig.empty() && Expansion.empty()) {
      Status = "assigned";
    } else {
      Status = "changed";
      for (const std::string* SentText : {&Sig, &Expansion}) {
        for (const std::string* FilledText : {&FilledSig, &FilledExpansion}) {
          if (!SentText->empty() && !FilledText->empty() &&
              NormalizeSigText(*SentText) == NormalizeSigText(*FilledText))
            Status = "same";
        }
      }
    }
    // The filled value shown is the sig and its expansion joined by a blank and trimmed.
    FOut.AddFieldEntry("sig", "Sig / directions", Sig, Expansion,
                       Trimmed(FilledSig + " " + FilledExpansion), Status);
  }

  TComparison& Result() { return FOut; }

 private:
  std::string SentValue(const char* Name) const { return JsonSpecifiedText(FSent, Name); }

  const TOrderedJson FSent;
  const pugi::xml_node FNode;
  TComparison FOut;
};

std::string Compare(std::string_view TodoJson, std::string_view TodoId,
                    const pugi::xml_node& TodoNode) {
  const std::optional<TOrderedJson> Sent = FindSentTodo(TodoJson, TodoId);
  const std::string FilledRxNum = TodoAttrText(TodoNode, "filledrxnum");
  TOrderedJson Changes = TOrderedJson::object();
  Changes["todoid"] = Trimmed(TodoId);
  // When the sent to-do is missing, "compared" is false, but all eight entries are still listed
  // with empty sent values.
  Changes["compared"] = Sent.has_value();
  Changes["filled"] = !FilledRxNum.empty();
  Changes["filled_rxnum"] = FilledRxNum;
  Changes["resolvedtype"] = Trimmed(TodoNode.attribute("resolvedtype").value());
  Changes["filled_status"] = TodoAttrText(TodoNode, "filledstatus");
  Changes["filled_date"] = TodoAttrText(TodoNode, "filledfilldate");

  TComparer Comparer(Sent, TodoNode);
  // The order of these calls fixes the order of the "fields" array.
  Comparer.CompareField("patient", "Patient", "patid", "patientname", "filledpatid", false);
  Comparer.CompareField("doctor", "Doctor", "docid", nullptr, "filleddocid", false);
  Comparer.CompareDrug();
  Comparer.CompareField("qty", "Quantity", "dispqty", "qty", "filledqty", true);
  Comparer.CompareField("authorized_qty", "Authorized qty", "authqty", "authqty_text",
                        "filledauthorizedqty", true);
  Comparer.CompareField("days_supply", "Days supply", "dayssupply", "dayssupply_text",
                        "filleddayssupply", true);
  Comparer.CompareRefills();
  Comparer.CompareSig();
  // The count is read before Fields is moved out of the same object.
  Changes["changed_count"] = Comparer.Result().ChangedCount;
  Changes["fields"] = std::move(Comparer.Result().Fields);
  return ToAsciiJson(Changes);
}

}  // namespace

std::string JsonSpecifiedText(const nlohmann::ordered_json& Object, std::string_view Name) {
  if (!Object.is_object()) return {};
  const std::string SpecifiedKey = std::string(Name) + "_specified";
  const auto Specified = Object.find(SpecifiedKey);
  const bool HasSpecified = Specified != Object.end();
  // A "_specified" member that is present but not boolean does not empty the value. It still
  // counts as present for the "0" rule below.
  if (HasSpecified && Specified->is_boolean() && !Specified->get<bool>()) return {};
  const auto Found = Object.find(Name);
  if (Found == Object.end() || Found->is_null()) return {};
  // Values that are not strings are dumped, so a number 2 gives "2" and a boolean true gives
  // "true".
  std::string Text = Found->is_string() ? Found->get<std::string>() : Found->dump();
  Text = Trimmed(Text);
  // {"refills":0} gives "", while {"refills":0,"refills_specified":true} gives "0".
  if (Text == "0" && !HasSpecified) return {};
  return Text;
}

bool NumbersEqual(std::string_view A, std::string_view B) {
  std::string First(A), Second(B);
  for (std::string* Text : {&First, &Second}) {
    for (char& Ch : *Text) {
      // "1,5" and "1.500" both become 1.5 and compare equal.
      if (Ch == ',') Ch = '.';
    }
  }
  const auto X = ParseNumber(First);
  const auto Y = ParseNumber(Second);
  // 30 and 30.0005 compare equal; 30 and 30.002 do not.
  return X && Y && std::fabs(*X - *Y) <= 0.001;
}

std::string NormalizeSigText(std::string_view Text) {
  std::string Out;
  bool Blank = false;
  for (const char Ch : Text) {
    if (Ch == ' ' || Ch == '\t' || Ch == '\r' || Ch == '\n') {
      Blank = true;
      continue;
    }
    // A blank is written only before the next non-blank character and only once output has begun,
    // so "  take\t1 \n" gives "TAKE 1".
    if (Blank && !Out.empty()) Out += ' ';
    Blank = false;
    // Only ASCII a-z are upper-cased; every other byte, UTF-8 included, passes through unchanged.
    Out += (Ch >= 'a' && Ch <= 'z') ? static_cast<char>(Ch - 'a' + 'A') : Ch;
  }
  return Out;
}

std::string CompareSentWithFilled(std::string_view TodoJson, std::string_view TodoId,
                                  const pugi::xml_node& TodoNode) {
  try {
    return Compare(TodoJson, TodoId, TodoNode);
  } catch (const std::exception& Error) {
    // If building or dumping the error JSON raises as well, the fixed literal below is returned,
    // so this function never raises.
    try {
      TOrderedJson Failure = TOrderedJson::object();
      Failure["todoid"] = Trimmed(TodoId);
      Failure["compared"] = false;
      Failure["error"] = Error.what();
      return ToAsciiJson(Failure);
    } catch (...) {
      return R"({"compared":false,"error":"comparison failed"})";
    }
  }
}

}  // namespace orv
