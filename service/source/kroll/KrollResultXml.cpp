/*
 * Builds the two reply documents as plain strings and implements the name=value list they read
 * from. BuildNewRxResultXml splits each drug line back into a list with FromCommaText, pairs it
 * with the result list's entry under the same index and writes one row. BuildTodoXml reads a fixed
 * table of list names. Names match without regard to case for ASCII letters only, and nothing
 * keeps state between calls.
 */
#include "kroll/KrollResultXml.h"

#include <algorithm>
#include <utility>

namespace orv {

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Only a to z are shifted; any other byte is returned as is, so letters outside ASCII keep their
// case when names are compared.
char AsciiUpper(char Ch) { return (Ch >= 'a' && Ch <= 'z') ? static_cast<char>(Ch - 32) : Ch; }

bool SameTextAscii(std::string_view Left, std::string_view Right) {
  return Left.size() == Right.size() &&
         std::equal(Left.begin(), Left.end(), Right.begin(),
                    [](char A, char B) { return AsciiUpper(A) == AsciiUpper(B); });
}

// Without an "=" the find gives npos and the whole line is the name, which is how a bare line
// reads as a name with no value.
std::string_view NameOf(std::string_view Line) { return Line.substr(0, Line.find('=')); }

bool NeedsQuotes(std::string_view Item) {
  return std::any_of(Item.begin(), Item.end(), [](char Ch) {
    // The unsigned cast keeps bytes of 128 and up from reading as negative, and so as control
    // characters; they need no quotes. The <= test includes the blank itself.
    return static_cast<unsigned char>(Ch) <= ' ' || Ch == ',' || Ch == '"';
  });
}

std::string ReplaceAll(std::string Text, std::string_view From, std::string_view To) {
  size_t Pos = 0;
  while ((Pos = Text.find(From, Pos)) != std::string::npos) {
    Text.replace(Pos, From.size(), To);
    // Moving past the inserted text keeps a replacement that contains From, such as one quote
    // doubled to two, from being found again and expanded without end.
    Pos += To.size();
  }
  return Text;
}

// The to-do document's attributes and the list names they come from, in writing order.
constexpr std::pair<std::string_view, std::string_view> kTodoAttributes[] = {
    {"Id", "id"},
    {"origrxnum", "origrxnum"},
    {"rxnum", "rxnum"},
    {"patid", "patid"},
    {"docid", "docid"},
    {"drgid", "pending.drgid"},
    {"mixid", "pending.mixid"},
    {"pendingnewrxid", "pendingnewrxid"},
    {"workorderid", "workorderid"},
    {"workorderid_specified", "workorderid_specified"},
    {"resolved", "resolved"},
    {"resolvedtype", "resolvedtype"},
    {"status", "status"},
    {"type", "type"},
    {"filledrxid", "filled.rxid"},
    {"filledrxnum", "filled.rxnum"},
    {"filledorigrxnum", "filled.origrxnum"},
    {"filledpatid", "filled.patid"},
    {"filleddocid", "filled.docid"},
    {"filleddrgid", "filled.drgid"},
    {"filledmixid", "filled.mixid"},
    {"filledqty", "filled.qty"},
    {"filledauthorizedqty", "filled.authorizedqty"},
    {"filledremainingqty", "filled.remainingqty"},
    {"filleddayssupply", "filled.dayssupply"},
    {"filledsig", "filled.sig"},
    {"filledsigexpansion", "filled.sigexpansion"},
    {"filledstatus", "filled.status"},
    {"filledfilldate", "filled.filldate"},
};

}  // namespace

std::string TNameValueList::Value(std::string_view Name) const {
  for (const std::string& Line : FLines) {
    if (SameTextAscii(NameOf(Line), Name)) {
      const size_t Eq = Line.find('=');
      return Eq == std::string::npos ? std::string() : Line.substr(Eq + 1);
    }
  }
  return {};
}

void TNameValueList::SetValue(std::string_view Name, std::string_view Value) {
  auto Found = std::find_if(FLines.begin(), FLines.end(), [&](const std::string& Line) {
    return SameTextAscii(NameOf(Line), Name);
  });
  // Only the first match is removed: with "a=1" and "a=2", clearing a makes Value("a") read 2.
  if (Value.empty()) {
    if (Found != FLines.end()) FLines.erase(Found);
    return;
  }
  std::string Line = std::string(Name) + "=" + std::string(Value);
  if (Found != FLines.end()) {
    *Found = std::move(Line);
  } else {
    FLines.push_back(std::move(Line));
  }
}

std::string TNameValueList::CommaText() const {
  std::string Out;
  for (size_t Index = 0; Index < FLines.size(); ++Index) {
    if (Index > 0) Out += ',';
    const std::string& Item = FLines[Index];
    // An item such as x=1,2 is written as "x=1,2", so its comma does not split it when read back.
    if (NeedsQuotes(Item)) {
      Out += '"' + ReplaceAll(Item, "\"", "\"\"") + '"';
    } else {
      Out += Item;
    }
  }
  return Out;
}

TNameValueList TNameValueList::FromCommaText(std::string_view Text) {
  TNameValueList List;
  if (Text.empty()) return List;
  std::string Item;
  bool Quoted = false;
  // A quote may open anywhere in an item, not only at its start. Inside quotes a doubled quote
  // yields one quote and commas are kept. An unclosed quote takes the rest of the text, commas
  // included, into the last item.
  for (size_t Pos = 0; Pos < Text.size(); ++Pos) {
    const char Ch = Text[Pos];
    if (Quoted) {
      if (Ch != '"') {
        Item += Ch;
      } else if (Pos + 1 < Text.size() && Text[Pos + 1] == '"') {
        Item += '"';
        ++Pos;
      } else {
        Quoted = false;
      }
    } else if (Ch == '"') {
      Quoted = true;
    } else if (Ch == ',') {
      List.FLines.push_back(std::move(Item));
      Item.clear();
    } else {
      Item += Ch;
    }
  }
  // The last item is always added, so any non-empty text gives at least one line and a trailing
  // comma adds an empty one: "a,b," gives a, b and "".
  List.FLines.push_back(std::move(Item));
  return List;
}

std::string XmlEscape(std::string_view Text, bool EscapeApostrophe) {
  std::string Out;
  Out.reserve(Text.size());
  for (char Ch : Text) {
    switch (Ch) {
      case '&':
        Out += "&amp;";
        break;
      case '<':
        Out += "&lt;";
        break;
      case '>':
        Out += "&gt;";
        break;
      case '"':
        Out += "&quot;";
        break;
      case '\'':
        Out += EscapeApostrophe ? "&apos;" : "'";
        break;
      default:
        Out += Ch;
    }
  }
  return Out;
}

std::string XmlAttr(std::string_view Name, std::string_view Value) {
  return " " + std::string(Name) + "=\"" + XmlEscape(Value) + "\"";
}

std::string BuildNewRxResultXml(const TNameValueList* DrugLines, const TNameValueList* ResultList,
                                int32_t ImageId) {
  std::string Out(kDeclaration);
  Out += "<jsonrx><newrx>";
  if (DrugLines != nullptr) {
    for (size_t Index = 0; Index < DrugLines->Count(); ++Index) {
      const TNameValueList Drug = TNameValueList::FromCommaText(DrugLines->Lines()[Index]);
      // Rows and results are paired by position: the drug line at index 2 takes the result list's
      // value named "2".
      const std::string Message =
          ResultList != nullptr ? ResultList->Value(std::to_string(Index)) : "";
      std::string RequestId = Drug.Value("bundleid");
      if (RequestId.empty()) RequestId = Drug.Value("requestid");
      std::string Din = Drug.Value("din");
      if (SameTextAscii(Din, "NODIN")) Din.clear();
      std::string Status = Drug.Value("InsertStatus");
      // Without an InsertStatus, the status comes from the message: Accepted when its upper-cased
      // text contains ACCEPTED anywhere, otherwise NotAccepted.
      if (Status.empty()) {
        std::string Upper = Message;
        std::transform(Upper.begin(), Upper.end(), Upper.begin(), AsciiUpper);
        Status = Upper.find("ACCEPTED") != std::string::npos ? "Accepted" : "NotAccepted";
      }
      // Every attribute except imageid is written even when empty, so each row has the same shape.
      Out += "<row";
      Out += XmlAttr("requestid", RequestId);
      Out += XmlAttr("din", Din);
      Out += XmlAttr("insertstatus", Status);
      Out += XmlAttr("todoid", Drug.Value("todoid"));
      Out += XmlAttr("workorderid", Drug.Value("workorderid"));
      Out += XmlAttr("todojson", Drug.Value("todojson"));
      Out += XmlAttr("message", Message);
      if (ImageId > 0) Out += XmlAttr("imageid", std::to_string(ImageId));
      Out += "/>";
    }
  }
  Out += "</newrx></jsonrx>";
  return Out;
}

std::string BuildTodoXml(const TNameValueList* TodoList) {
  std::string Out(kDeclaration);
  if (TodoList == nullptr || TodoList->Value("id").empty()) {
    Out += "<todoapi><todo/></todoapi>";
    return Out;
  }
  Out += "<todoapi><todo";
  // Empty values are written too, so a document with an id always carries all 29 attributes in
  // table order.
  for (const auto& [Attribute, Name] : kTodoAttributes)
    Out += XmlAttr(Attribute, TodoList->Value(Name));
  Out += "/></todoapi>";
  return Out;
}

}  // namespace orv
