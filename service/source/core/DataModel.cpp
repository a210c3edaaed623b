/*
 * Implements the work item's locked accessors, the stored names of its enumerations, and its
 * conversion to and from JSON. The readers pass each value through typed helpers that also take
 * looser forms: numbers as text, Booleans as numbers or text, and dates as "dd-mm-yyyy[
 * hh:nn:ss]". They raise EConvertError naming the key and a shortened quote of the value. The
 * writers emit a fixed key order through ordered_json, use Base64 for texts that may hold any
 * bytes, and write dates in a form the date parser reads back. Each accessor holds the item's
 * mutex for one field; Reschedule and IsDueForPickup hold it across two fields.
 */
#include "core/DataModel.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/ObjectStats.h"
#include "core/StrFormat.h"

namespace orv {

// ---------------------------------------------------------------------------------------
// TFaxInfo

TFaxInfo::TFaxInfo() { ObjectCreated(TObjectKind::FaxInfo); }

TFaxInfo::~TFaxInfo() { ObjectDestroyed(TObjectKind::FaxInfo); }

// Returns a copy taken under the item's lock, so a queue thread reading while the holder writes
// gets a whole string, never a half-assigned one.
std::string TFaxInfo::GetName() const {
  std::lock_guard Guard(FLock);
  return FName;
}

void TFaxInfo::SetName(std::string Value) {
  std::lock_guard Guard(FLock);
  FName = std::move(Value);
}

std::string TFaxInfo::GetDocumentID() const {
  std::lock_guard Guard(FLock);
  return FDocumentID;
}

void TFaxInfo::SetDocumentID(std::string Value) {
  std::lock_guard Guard(FLock);
  FDocumentID = std::move(Value);
}

TDateTime TFaxInfo::GetTimestamp() const {
  std::lock_guard Guard(FLock);
  return FTimestamp;
}

void TFaxInfo::SetTimestamp(TDateTime Value) {
  std::lock_guard Guard(FLock);
  FTimestamp = Value;
}

TDateTime TFaxInfo::GetSchedule() const {
  std::lock_guard Guard(FLock);
  return FSchedule;
}

void TFaxInfo::SetSchedule(TDateTime Value) {
  std::lock_guard Guard(FLock);
  FSchedule = Value;
}

TQueueState TFaxInfo::GetQueueState() const {
  std::lock_guard Guard(FLock);
  return FQueueState;
}

void TFaxInfo::SetQueueState(TQueueState Value) {
  std::lock_guard Guard(FLock);
  FQueueState = Value;
}

int32_t TFaxInfo::GetRetryCount() const {
  std::lock_guard Guard(FLock);
  return FRetryCount;
}

void TFaxInfo::SetRetryCount(int32_t Value) {
  std::lock_guard Guard(FLock);
  FRetryCount = Value;
}

bool TFaxInfo::GetScannerStatus() const {
  std::lock_guard Guard(FLock);
  return FScannerStatus;
}

void TFaxInfo::SetScannerStatus(bool Value) {
  std::lock_guard Guard(FLock);
  FScannerStatus = Value;
}

bool TFaxInfo::GetUplinkStatus() const {
  std::lock_guard Guard(FLock);
  return FUplinkStatus;
}

void TFaxInfo::SetUplinkStatus(bool Value) {
  std::lock_guard Guard(FLock);
  FUplinkStatus = Value;
}

// RetryCount is left as it is; a caller that counts attempts sets it separately.
void TFaxInfo::Reschedule(TDateTime When) {
  std::lock_guard Guard(FLock);
  FSchedule = When;
  FQueueState = TQueueState::Pickup;
}

// A zero Schedule is the earliest time, so an item that was never rescheduled is due as soon as it
// is in Pickup.
bool TFaxInfo::IsDueForPickup(TDateTime Now) const {
  std::lock_guard Guard(FLock);
  return FQueueState == TQueueState::Pickup && FSchedule <= Now;
}

// ---------------------------------------------------------------------------------------
// Stored names

std::string FaxStateToStr(TFaxState State) {
  switch (State) {
    case TFaxState::None:
      return "None";
    case TFaxState::Queued:
      return "Queued";
    case TFaxState::OCR:
      return "OCR";
    case TFaxState::Uplink:
      return "Uplink";
    case TFaxState::Done:
      return "Done";
  }
  // Reached only for a value outside the enumeration, such as a cast from a stored byte 7.
  // StrToFaxState reads the resulting "" back as None.
  return {};
}

TFaxState StrToFaxState(std::string_view Text) {
  // None is not in the list because the fallback already gives None, so "none" in any letter case
  // ends the same way as an unknown text.
  for (TFaxState State : {TFaxState::Queued, TFaxState::OCR, TFaxState::Uplink, TFaxState::Done}) {
    if (SameTextIgnoringCase(Text, FaxStateToStr(State))) return State;
  }
  return TFaxState::None;
}

std::string WorkItemSourceName(TWorkItemSource Source) {
  switch (Source) {
    case TWorkItemSource::wsUnknown:
      return "Unknown";
    case TWorkItemSource::wsSRFax:
      return "SRFax";
    case TWorkItemSource::wsEFax:
      return "EFax";
    case TWorkItemSource::wsImageFile:
      return "ImageFile";
    case TWorkItemSource::wsRingCentral:
      return "RingCentral";
  }
  return {};
}

// wsUnknown is left out, so "Unknown" reaches the fallback. The order of the others does not
// matter, since their names are distinct.
TWorkItemSource ParseWorkItemSource(std::string_view Text) {
  for (TWorkItemSource Source : {TWorkItemSource::wsSRFax, TWorkItemSource::wsEFax,
                                 TWorkItemSource::wsRingCentral, TWorkItemSource::wsImageFile}) {
    if (SameTextIgnoringCase(Text, WorkItemSourceName(Source))) return Source;
  }
  return TWorkItemSource::wsUnknown;
}

std::string EncodeTextBase64(std::string_view Text) { return Base64Encode(Text); }

// ---------------------------------------------------------------------------------------
// Fax dates: "dd-mm-yyyy" and "dd-mm-yyyy hh:nn:ss", local time

namespace {

// The zero time stands for the first day of the old day count, as the viewer knows it.
constexpr std::string_view ZeroDateText = "30-12-1899";

// Three forms. The zero time writes the fixed text. A time at exact midnight, milliseconds
// included, writes the date alone. Any other time writes the seconds and drops the milliseconds:
// midnight plus 250 ms writes as "05-03-2024 00:00:00", which ParseFaxDate reads back as midnight.
std::string FormatFaxDate(TDateTime Time) {
  if (Time == TDateTime{}) return std::string(ZeroDateText);
  if (FormatDateTime("hh:nn:ss.zzz", Time) == "00:00:00.000")
    return FormatDateTime("dd-mm-yyyy", Time);
  return FormatDateTime("dd-mm-yyyy hh:nn:ss", Time);
}

// Reads MinDigits to MaxDigits decimal digits at Pos.
bool ReadNumber(std::string_view Text, size_t& Pos, size_t MinDigits, size_t MaxDigits,
                int& Value) {
  // Stops at MaxDigits even when more digits follow and leaves them for the next reader to reject:
  // "123" read with 1..2 digits gives 12 and stops at '3'. With the widths used here (at most four
  // digits), Value cannot overflow.
  size_t Start = Pos;
  Value = 0;
  while (Pos < Text.size() && Pos - Start < MaxDigits && Text[Pos] >= '0' && Text[Pos] <= '9') {
    Value = Value * 10 + (Text[Pos] - '0');
    ++Pos;
  }
  return Pos - Start >= MinDigits;
}

bool ReadChar(std::string_view Text, size_t& Pos, char Ch) {
  if (Pos >= Text.size() || Text[Pos] != Ch) return false;
  ++Pos;
  return true;
}

// Outside text quoted in an error message: cut short on a character boundary, since a
// request value can be large.
std::string ShortForMessage(std::string_view Text) {
  // MaxChars counts bytes. Cut steps back over continuation bytes (10xxxxxx) so no multi-byte
  // character is split: if byte 60 continues a character that began at byte 59, the result is the
  // first 59 bytes plus "...".
  constexpr size_t MaxChars = 60;
  if (Text.size() <= MaxChars) return std::string(Text);
  size_t Cut = MaxChars;
  while (Cut > 0 && (static_cast<uint8_t>(Text[Cut]) & 0xC0) == 0x80) --Cut;
  return std::string(Text.substr(0, Cut)) + "...";
}

// Blanks and tabs only, unlike MiscUtils' TrimBlanks: a line break or other control
// character around a date or number makes it invalid.
std::string_view TrimSpacesAndTabs(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

TDateTime ParseFaxDate(std::string_view Raw) {
  const std::string_view Text = TrimSpacesAndTabs(Raw);
  // The message quotes the untrimmed text, shortened. It is built before parsing so that every
  // failure below throws the same error.
  const EConvertError Invalid(Format("'%s' is not a valid date and time", ShortForMessage(Raw)));
  size_t Pos = 0;
  int Day = 0, Month = 0, Year = 0, Hour = 0, Minute = 0, Second = 0;
  // Day and month take one or two digits and the year exactly four: "5-3-2024" reads as day 5,
  // month 3, year 2024, while "05-03-24" fails.
  if (!ReadNumber(Text, Pos, 1, 2, Day) || !ReadChar(Text, Pos, '-') ||
      !ReadNumber(Text, Pos, 1, 2, Month) || !ReadChar(Text, Pos, '-') ||
      !ReadNumber(Text, Pos, 4, 4, Year)) {
    throw Invalid;
  }
  // The time part is optional. At least one blank must separate it from the date, and further
  // blanks are skipped. Seconds are optional as well: "5-3-2024 7:05" gives 07:05:00. Anything
  // left after the last number fails.
  if (Pos < Text.size()) {
    if (!ReadChar(Text, Pos, ' ')) throw Invalid;
    while (Pos < Text.size() && Text[Pos] == ' ') ++Pos;
    if (!ReadNumber(Text, Pos, 1, 2, Hour) || !ReadChar(Text, Pos, ':') ||
        !ReadNumber(Text, Pos, 1, 2, Minute)) {
      throw Invalid;
    }
    if (Pos < Text.size() && (!ReadChar(Text, Pos, ':') || !ReadNumber(Text, Pos, 1, 2, Second)))
      throw Invalid;
    if (Pos != Text.size()) throw Invalid;
  }
  // The zero date at midnight maps back to the zero time that FormatFaxDate writes as
  // "30-12-1899", so a date that was never set survives a round trip without going through
  // EncodeDateTime.
  if (Year == 1899 && Month == 12 && Day == 30 && Hour == 0 && Minute == 0 && Second == 0)
    return TDateTime{};
  const std::optional<TDateTime> Time = EncodeDateTime(Year, Month, Day, Hour, Minute, Second);
  // Fields are not range-checked here; an empty result from EncodeDateTime is the only other
  // failure, and it gives the same message.
  if (!Time) throw Invalid;
  return *Time;
}

// ---------------------------------------------------------------------------------------
// Typed reading of JSON values

// Decoded Base64 bytes as UTF-8 text; a malformed sequence becomes U+FFFD, so the text
// can always be written out as JSON again.
std::string BytesAsUtf8(const TBytes& Bytes) {
  static constexpr std::string_view Replacement = "\xEF\xBF\xBD";
  std::string Out;
  Out.reserve(Bytes.size());
  size_t Pos = 0;
  while (Pos < Bytes.size()) {
    const uint8_t Lead = Bytes[Pos];
    size_t Length = 0;
    uint32_t Min = 0;
    // ASCII bytes pass through unchanged. The lead byte's high bits give the sequence length; any
    // other lead, such as a stray continuation byte or 0xF8 and above, leaves Length 0 and is
    // treated as invalid.
    if (Lead < 0x80) {
      Out += static_cast<char>(Lead);
      ++Pos;
      continue;
    } else if ((Lead & 0xE0) == 0xC0) {
      Length = 2;
      Min = 0x80;
    } else if ((Lead & 0xF0) == 0xE0) {
      Length = 3;
      Min = 0x800;
    } else if ((Lead & 0xF8) == 0xF0) {
      Length = 4;
      Min = 0x10000;
    }
    bool Valid = Length > 0 && Pos + Length <= Bytes.size();
    // 0x7F >> Length keeps the lead's payload bits: 5 for a two-byte lead, 4 for a three-byte
    // lead, 3 for a four-byte lead.
    uint32_t Code = Valid ? Lead & (0x7F >> Length) : 0;
    for (size_t Next = 1; Valid && Next < Length; ++Next) {
      const uint8_t Cont = Bytes[Pos + Next];
      if ((Cont & 0xC0) != 0x80) Valid = false;
      Code = (Code << 6) | (Cont & 0x3F);
    }
    // Min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values
    // past U+10FFFF are rejected too.
    if (Valid && Code >= Min && Code <= 0x10FFFF && !(Code >= 0xD800 && Code <= 0xDFFF)) {
      Out.append(reinterpret_cast<const char*>(&Bytes[Pos]), Length);
      Pos += Length;
    } else {
      // Only the lead byte is replaced and scanning resumes at the next byte. E2 28 A1 therefore
      // becomes U+FFFD, "(", U+FFFD.
      Out += Replacement;
      ++Pos;
    }
  }
  return Out;
}

// A JSON value as an error message quotes it.
template <class TJson>
std::string Quoted(const TJson& Value) {
  // The replace handler stops invalid UTF-8 inside a string value from raising while the value is
  // quoted. The dump is then shortened to 60 bytes.
  return ShortForMessage(Value.dump(-1, ' ', false, TJson::error_handler_t::replace));
}

// After trimming, accepts an optional sign followed only by digits; "" and "+" alone fail. The
// 2^40 bound stops the accumulator long before int64 could overflow. ReadInteger then applies the
// int32 range, so "3000000000" passes here but is rejected there.
bool ParseInteger(std::string_view Raw, int64_t& Value) {
  const std::string_view Text = TrimSpacesAndTabs(Raw);
  size_t Pos = 0;
  bool Negative = false;
  if (Pos < Text.size() && (Text[Pos] == '-' || Text[Pos] == '+')) Negative = Text[Pos++] == '-';
  if (Pos >= Text.size()) return false;
  int64_t Result = 0;
  for (; Pos < Text.size(); ++Pos) {
    if (Text[Pos] < '0' || Text[Pos] > '9') return false;
    Result = Result * 10 + (Text[Pos] - '0');
    if (Result > int64_t{1} << 40) return false;  // far beyond any 32-bit value
  }
  Value = Negative ? -Result : Result;
  return true;
}

template <class TJson>
int32_t ReadInteger(const TJson& Value, std::string_view Key) {
  int64_t Result = 0;
  bool Ok = false;
  if (Value.is_number_integer()) {
    // An unsigned JSON number is bounded before conversion, because a uint64 above the int64 range
    // would wrap negative. Signed numbers are taken whole and meet the int32 check below.
    if (Value.is_number_unsigned()) {
      const auto Unsigned = Value.template get<uint64_t>();
      Ok = Unsigned <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
      Result = static_cast<int64_t>(Unsigned);
    } else {
      Result = Value.template get<int64_t>();
      Ok = true;
    }
  } else if (Value.is_number_float()) {
    const double Number = Value.template get<double>();
    // A float counts only when finite and whole: 3.0 gives 3, while 3.5 and 1e300 fail. The 1e12
    // bound keeps the cast to int64 defined.
    Ok = std::isfinite(Number) && std::trunc(Number) == Number && std::fabs(Number) < 1e12;
    if (Ok) Result = static_cast<int64_t>(Number);
  } else if (Value.is_string()) {
    Ok = ParseInteger(Value.template get_ref<const std::string&>(), Result);
  }
  // Example: -2147483649 passes ParseInteger but fails here, and the message reads "\"PageCount\":
  // -2147483649 is not a valid integer value".
  if (!Ok || Result < std::numeric_limits<int32_t>::min() ||
      Result > std::numeric_limits<int32_t>::max()) {
    throw EConvertError(Format("\"%s\": %s is not a valid integer value", Key, Quoted(Value)));
  }
  return static_cast<int32_t>(Result);
}

template <class TJson>
bool ReadBoolean(const TJson& Value, std::string_view Key) {
  // Accepts a JSON Boolean, the texts "true" or "false" in any case with blanks around them, or
  // any integer form with nonzero as true: 2, "0" and 1.0 all convert.
  if (Value.is_boolean()) return Value.template get<bool>();
  if (Value.is_string()) {
    const std::string_view Text = TrimSpacesAndTabs(Value.template get_ref<const std::string&>());
    if (SameTextIgnoringCase(Text, "true")) return true;
    if (SameTextIgnoringCase(Text, "false")) return false;
  }
  if (Value.is_number() || Value.is_string()) {
    try {
      return ReadInteger(Value, Key) != 0;
    } catch (const EConvertError&) {
      // reported below with the Boolean wording
    }
  }
  throw EConvertError(Format("\"%s\": %s is not a valid Boolean value", Key, Quoted(Value)));
}

template <class TJson>
std::string ReadText(const TJson& Value, std::string_view Key) {
  // Numbers are taken as their JSON text, so 42 gives "42"; null, Booleans, arrays and objects
  // fail.
  if (Value.is_string()) return Value.template get<std::string>();
  if (Value.is_number()) return Value.dump();
  throw EConvertError(Format("\"%s\": %s is not a text value", Key, Quoted(Value)));
}

template <class TJson>
TBytes ReadBase64(const TJson& Value, std::string_view Key) {
  // The message leaves out the value, which may be a large image.
  TBytes Bytes;
  if (!Base64Decode(ReadText(Value, Key), Bytes)) {
    throw EConvertError(Format("\"%s\": the value is not valid Base64", Key));
  }
  return Bytes;
}

template <class TJson>
std::unique_ptr<TFaxInfo> FaxInfoFromJSONImpl(const TJson& Obj) {
  if (!Obj.is_object()) throw EConvertError("A work item must be a JSON object");
  // The item is returned only after every present key has converted. A throw frees it through the
  // unique_ptr, so the caller never receives a half-read item.
  auto Item = std::make_unique<TFaxInfo>();
  // Each present key in turn; an absent key keeps the constructor's value.
  auto With = [&Obj](const char* Key, auto Read) {
    auto Found = Obj.find(Key);
    if (Found != Obj.end()) Read(*Found, std::string_view(Key));
  };
  // Keys are read in this fixed order, so when several keys are bad, the error names the first one
  // in this order, not in the document's order.
  With("Name", [&](const TJson& V, std::string_view K) { Item->SetName(ReadText(V, K)); });
  With("Notes", [&](const TJson& V, std::string_view K) { Item->Notes = ReadText(V, K); });
  With("Image", [&](const TJson& V, std::string_view K) { Item->Image = ReadBase64(V, K); });
  With("ScannerStatus",
       [&](const TJson& V, std::string_view K) { Item->SetScannerStatus(ReadBoolean(V, K)); });
  With("ScannerReport", [&](const TJson& V, std::string_view K) {
    // Decoded report texts are made valid UTF-8 because FaxInfoToJSON writes them out again; the
    // image stays as raw bytes.
    Item->ScannerReport = BytesAsUtf8(ReadBase64(V, K));
  });
  With("UplinkStatus",
       [&](const TJson& V, std::string_view K) { Item->SetUplinkStatus(ReadBoolean(V, K)); });
  With("UplinkMessage", [&](const TJson& V, std::string_view K) {
    Item->UplinkMessage = BytesAsUtf8(ReadBase64(V, K));
  });
  With("TodoIds", [&](const TJson& V, std::string_view K) { Item->TodoIds = ReadText(V, K); });
  With("TodoJson", [&](const TJson& V, std::string_view K) { Item->TodoJson = ReadText(V, K); });
  With("KrollImageID",
       [&](const TJson& V, std::string_view K) { Item->KrollImageID = ReadInteger(V, K); });
  With("CallerNumber",
       [&](const TJson& V, std::string_view K) { Item->CallerNumber = ReadText(V, K); });
  With("FaxNumber", [&](const TJson& V, std::string_view K) { Item->FaxNumber = ReadText(V, K); });
  With("FaxDate", [&](const TJson& V, std::string_view K) {
    try {
      Item->FaxDate = ParseFaxDate(ReadText(V, K));
    } catch (const EConvertError& Error) {
      // Puts the key in front of the date error, matching the other readers' messages.
      throw EConvertError(Format("\"%s\": %s", K, Error.what()));
    }
  });
  With("DocumentID",
       [&](const TJson& V, std::string_view K) { Item->SetDocumentID(ReadText(V, K)); });
  With("PageCount",
       [&](const TJson& V, std::string_view K) { Item->PageCount = ReadInteger(V, K); });
  With("PageText",
       [&](const TJson& V, std::string_view K) { Item->PageText = BytesAsUtf8(ReadBase64(V, K)); });
  With("Filename", [&](const TJson& V, std::string_view K) { Item->Filename = ReadText(V, K); });
  With("SourceFilename",
       [&](const TJson& V, std::string_view K) { Item->SourceFilename = ReadText(V, K); });
  With("State",
       [&](const TJson& V, std::string_view K) { Item->State = StrToFaxState(ReadText(V, K)); });
  With("RetryCount",
       [&](const TJson& V, std::string_view K) { Item->SetRetryCount(ReadInteger(V, K)); });
  // Fields that have no key here, such as RowID, Source, Timestamp and Schedule, keep their
  // constructor values.
  return Item;
}

template <class TJson>
TGetRequest GetRequestFromJSONImpl(const TJson& Value) {
  TGetRequest Request;
  // A value that is not an object (null, an array or a text) gives the all-default request without
  // an error.
  if (!Value.is_object()) return Request;
  auto Present = [&Value](const char* Key) -> const TJson* {
    auto Found = Value.find(Key);
    // A null value counts as absent, so {"Offset": null} gives 0 rather than an error.
    return Found == Value.end() || Found->is_null() ? nullptr : &*Found;
  };
  if (const TJson* Offset = Present("Offset")) Request.Offset = ReadInteger(*Offset, "Offset");
  if (const TJson* Length = Present("Length")) Request.Length = ReadInteger(*Length, "Length");
  if (const TJson* SortOrder = Present("SortOrder"))
    Request.SortOrder = ReadText(*SortOrder, "SortOrder");
  if (const TJson* Search = Present("Search")) Request.Search = ReadText(*Search, "Search");
  return Request;
}

// The pairs both JSON forms share up to "TodoIds", then the rest; Summary reduces the
// long texts to a flag and leaves out the to-do details.
nlohmann::ordered_json FaxInfoToJSONForm(const TFaxInfo& Item, bool Summary) {
  // The flag is built once. Reduced gives it for a non-empty text and "" for an empty one, so a
  // summary row never carries the report itself.
  static const std::string SetFlag = EncodeTextBase64("1");
  auto Reduced = [&](const std::string& Text) { return Text.empty() ? std::string() : SetFlag; };
  // ordered_json keeps insertion order, so the keys go out in the order they are assigned below.
  nlohmann::ordered_json Obj = nlohmann::ordered_json::object();
  Obj["Name"] = Item.GetName();
  Obj["Notes"] = Item.Notes;
  // The statuses go out as 1 or 0, which ReadBoolean reads back.
  Obj["ScannerStatus"] = Item.GetScannerStatus() ? 1 : 0;
  Obj["ScannerReport"] =
      Summary ? Reduced(Item.ScannerReport) : EncodeTextBase64(Item.ScannerReport);
  Obj["UplinkStatus"] = Item.GetUplinkStatus() ? 1 : 0;
  Obj["UplinkMessage"] =
      Summary ? Reduced(Item.UplinkMessage) : EncodeTextBase64(Item.UplinkMessage);
  Obj["TodoIds"] = Item.TodoIds;
  if (!Summary) {
    Obj["TodoJson"] = Item.TodoJson;
    Obj["KrollImageID"] = Item.KrollImageID;
  }
  Obj["CallerNumber"] = Item.CallerNumber;
  Obj["FaxNumber"] = Item.FaxNumber;
  Obj["FaxDate"] = FormatFaxDate(Item.FaxDate);
  Obj["DocumentID"] = Item.GetDocumentID();
  Obj["PageCount"] = Item.PageCount;
  // PageText is always present, empty in the summary, so both forms keep the same keys from
  // CallerNumber on.
  Obj["PageText"] = Summary ? std::string() : EncodeTextBase64(Item.PageText);
  Obj["Filename"] = Item.Filename;
  Obj["SourceFilename"] = Item.SourceFilename;
  Obj["State"] = FaxStateToStr(Item.State);
  Obj["RetryCount"] = Item.GetRetryCount();
  return Obj;
}

}  // namespace

nlohmann::ordered_json FaxInfoToJSON(const TFaxInfo& Item) {
  return FaxInfoToJSONForm(Item, false);
}

nlohmann::ordered_json FaxInfoToSummaryJSON(const TFaxInfo& Item) {
  return FaxInfoToJSONForm(Item, true);
}

nlohmann::ordered_json FaxInfoListToJSON(const TFaxInfoList& List) {
  nlohmann::ordered_json Rows = nlohmann::ordered_json::array();
  for (const auto& Item : List) {
    // Null entries are skipped, so the array can hold fewer rows than List.size().
    if (Item) Rows.push_back(FaxInfoToSummaryJSON(*Item));
  }
  return Rows;
}

std::unique_ptr<TFaxInfo> FaxInfoFromJSON(const nlohmann::json& Obj) {
  // Both overloads share one template, so a plain and an ordered parse are read in the same way.
  return FaxInfoFromJSONImpl(Obj);
}

std::unique_ptr<TFaxInfo> FaxInfoFromJSON(const nlohmann::ordered_json& Obj) {
  return FaxInfoFromJSONImpl(Obj);
}

TGetRequest GetRequestFromJSON(const nlohmann::json& Value) {
  return GetRequestFromJSONImpl(Value);
}

TGetRequest GetRequestFromJSON(const nlohmann::ordered_json& Value) {
  // Both overloads share one template, so paging values convert by the same rules as work item
  // values.
  return GetRequestFromJSONImpl(Value);
}

}  // namespace orv
