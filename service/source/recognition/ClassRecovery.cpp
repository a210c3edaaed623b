/*
 * Repairs the patient and doctor fields of a recognition result (a TJson root with "patient",
 * "doctor", "drugs" and "ocr_text") by reading the OCR text of layouts the model tends to misread.
 * Each Recover function looks for its own anchor: a "Patient:" summary, a residential-address
 * label, a "Pract. No" prescriber block, an upper-case name before the first drug, or an "Rx for:"
 * block. It cuts a block of OCR text around that anchor and overwrites fields with what it finds
 * there, logging when it changed something. ExtractAfterLabel and the name, postal-code and phone
 * helpers turn those slices into field values. The Recover functions share only the static marker
 * tables, which are built once, and a later call overwrites what an earlier one wrote.
 */
#include "recognition/ClassRecovery.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "recognition/ResultText.h"

namespace orv {

namespace {

using namespace resulttext;

// Doubles as "not found" and, passed as End, as "up to the end of Text"; being the largest size_t,
// std::min with it keeps any real position.
constexpr size_t kNone = std::string::npos;

// The earliest byte position at or after Start where one of Markers begins (case ignored)
// and ends by End (exclusive; npos for the end of Text).
size_t FindFirstOf(std::string_view Text, const std::vector<std::string_view>& Markers,
                   size_t Start = 0, size_t End = kNone) {
  // An End past the text is clamped, so a marker only has to fit inside Text.
  End = std::min(End, Text.size());
  size_t Best = kNone;
  for (std::string_view Marker : Markers) {
    const size_t Pos = FindIgnoringCase(Text, Marker, Start);
    // Only each marker's first occurrence at or after Start is checked; it counts when it ends by
    // End and starts before the best so far. With "Rx:" at 40 and "Doctor" at 25 the result is 25.
    if (Pos != kNone && Pos + Marker.size() <= End && Pos < Best) Best = Pos;
  }
  return Best;
}

// Position of the first character IsDigitChar accepts; npos when there is none.
size_t FirstDigit(std::string_view S) {
  for (size_t Pos = 0; Pos < S.size(); ++Pos) {
    if (IsDigitChar(S[Pos])) return Pos;
  }
  return kNone;
}

// The first Count characters (all ASCII digits here, so bytes) of S.
std::string First(const std::string& S, size_t Count) {
  return S.substr(0, std::min(Count, S.size()));
}

// Trim drops the joining blank when one name is missing, so a doctor with only "Ann" compares
// equal to a one-word name "Ann".
std::string DoctorFullName(const TJson* Doctor) {
  return Trim(Text(Doctor, "doctor_firstname") + " " + Text(Doctor, "doctor_lastname"));
}

// The smallest position at which any drug's name occurs in Text, case ignored.
size_t FirstDrugNamePos(TJson& Root, std::string_view Text) {
  // No "drugs" array, or no drug with a non-empty name found in Text, gives npos. std::min with
  // npos keeps any real position.
  TJson* Drugs = ArrayAt(Root, "drugs");
  if (!Drugs) return kNone;
  size_t Best = kNone;
  for (const TJson& Drug : *Drugs) {
    const std::string Name = resulttext::Text(Drug, "drug_name");
    if (Name.empty()) continue;
    Best = std::min(Best, FindIgnoringCase(Text, Name));
  }
  return Best;
}

// The last month name ("may ", "june " ...) that lies wholly before Limit. Unlike the date
// reader's three-letter months, these are whole words with their blank, as a label reads.
size_t LastMonthNameBefore(std::string_view Text, size_t Limit) {
  // A whole-word month must end inside Region, so "june " cut off by Limit does not count. The
  // scan runs from the back, so the latest month wins: in "born March 3 seen June 3 SMITH" with
  // Limit after SMITH, the result is the position of "June ".
  static const std::vector<std::string_view> kMonths = {
      "may ",  "june ",   "jun ",       "january ", "february ", "march ",   "april ",
      "july ", "august ", "september ", "october ", "november ", "december "};
  const std::string_view Region = Text.substr(0, std::min(Limit, Text.size()));
  // Counts Pos down from Region.size()-1 to 0 without wrapping below zero; an empty Region skips
  // the loop.
  for (size_t Pos = Region.size(); Pos-- > 0;) {
    for (std::string_view Month : kMonths) {
      if (Pos + Month.size() <= Region.size() &&
          SameIgnoringCase(Region.substr(Pos, Month.size()), Month)) {
        return Pos;
      }
    }
  }
  return kNone;
}

std::string PhoneFrom(std::string_view Slice) {
  // Only the first ten digits count. "Tel: (416) 555-1234 ext 9" gives the digits 41655512349,
  // then 4165551234, then "416-555-1234". Fewer than ten digits give "", and callers then write
  // nothing.
  const std::string Digits = First(DigitsOnly(Slice), 10);
  return Digits.size() == 10 ? FormatPhoneNumber(Digits) : std::string();
}

bool IsBlankLineChar(char Ch) { return Ch == '\r' || Ch == '\n'; }

// Splits on CR or LF and drops empty pieces, so "\r\n" pairs and blank lines add no entries.
std::vector<std::string> NonEmptyLines(std::string_view S) {
  std::vector<std::string> Lines;
  std::string Line;
  for (char Ch : S) {
    if (IsBlankLineChar(Ch)) {
      if (!Line.empty()) Lines.push_back(std::move(Line));
      Line.clear();
    } else {
      Line += Ch;
    }
  }
  if (!Line.empty()) Lines.push_back(std::move(Line));
  return Lines;
}

// Markers of the labelled summary. One that a blank precedes (" Rx:") is also looked for
// behind a line break, as Tesseract starts a line with the label where the model writes
// a blank.
class TLineMarkers {
 public:
  // For " Rx:" the list gets " Rx:", "\nRx:" and "\rRx:". Markers without a leading blank, or the
  // lone " ", are kept as they are.
  TLineMarkers(std::initializer_list<std::string_view> Markers) {
    for (std::string_view Marker : Markers) {
      FTexts.emplace_back(Marker);
      if (Marker.size() > 1 && Marker.front() == ' ') {
        FTexts.push_back("\n" + std::string(Marker.substr(1)));
        FTexts.push_back("\r" + std::string(Marker.substr(1)));
      }
    }
    // Made once every text is in place, so that none of them moves under its view.
    FViews.assign(FTexts.begin(), FTexts.end());
  }
  const std::vector<std::string_view>& Views() const { return FViews; }

 private:
  std::vector<std::string> FTexts;
  std::vector<std::string_view> FViews;
};

// S up to its first line break.
std::string_view FirstLine(std::string_view S) {
  // With no line break find_first_of gives npos, and std::min then keeps the whole of S.
  return S.substr(0, std::min(S.find_first_of("\r\n"), S.size()));
}

// The longest health number taken from a labelled summary; a longer run of digits is
// something else (a number glued to its neighbours, a phone and a number together).
constexpr size_t kMaxSummaryHealthDigits = 12;

// Accepts tokens that Upper leaves unchanged, that have at least two characters, a letter and no
// digit: "SMITH" passes, "A" and "ON2" do not.
bool IsUpperWord(const std::string& Token) {
  return Upper(Token) == Token && CharLength(Token) >= 2 && HasLetter(Token) &&
         FirstDigit(Token) == kNone;
}

}  // namespace

// Takes the label found earliest in Text (a tie keeps the one listed first) and reads from its end
// to the earliest stop after it. With the label "HCN:" and the stop " DOB", "HCN: # 1234-567-890,
// DOB 1950" yields " # 1234-567-890,". Leading blanks, '#' and ':' are then stripped, and trailing
// ",.:;", giving "1234-567-890". No label found gives "".
std::string ExtractAfterLabel(std::string_view Text, const std::vector<std::string_view>& Labels,
                              const std::vector<std::string_view>& Stops) {
  size_t LabelPos = kNone;
  size_t LabelSize = 0;
  for (std::string_view Label : Labels) {
    const size_t Pos = FindIgnoringCase(Text, Label);
    if (Pos < LabelPos) {
      LabelPos = Pos;
      LabelSize = Label.size();
    }
  }
  if (LabelPos == kNone) return {};
  const size_t Start = LabelPos + LabelSize;
  // Stops are looked for only after the label, so a stop word inside the label cannot end the
  // value at once.
  const size_t End = std::min(FindFirstOf(Text, Stops, Start), Text.size());
  std::string Value = Trim(Text.substr(Start, End - Start));
  size_t Front = 0;
  while (Front < Value.size() &&
         (Value[Front] == ' ' || Value[Front] == '#' || Value[Front] == ':'))
    ++Front;
  Value = Trim(std::string_view(Value).substr(Front));
  while (!Value.empty() && std::string_view(",.:;").find(Value.back()) != std::string_view::npos)
    Value.pop_back();
  return Trim(Value);
}

// Cuts at the first '/' (unless it starts the line), then at ", #" or " #", then before the first
// digit that follows a blank. "SMITH, JOHN #12 / 555" becomes "SMITH, JOHN", and "Jane Doe
// 1950-01-01" becomes "Jane Doe". A digit in the last character is not cut.
std::string CleanNameLine(std::string_view S) {
  std::string Line = Trim(S);
  if (const size_t Slash = Line.find('/'); Slash != kNone && Slash > 0)
    Line = Trim(Line.substr(0, Slash));
  size_t Hash = Line.find(", #");
  if (Hash == kNone) Hash = Line.find(" #");
  if (Hash != kNone && Hash > 0) Line = Trim(Line.substr(0, Hash));
  for (size_t Pos = 1; Pos + 1 < Line.size(); ++Pos) {
    if (IsDigitChar(Line[Pos]) && Line[Pos - 1] == ' ') return Trim(Line.substr(0, Pos));
  }
  return Line;
}

// Returns {first, last}. "DOE, JANE" gives {"JANE","DOE"}, and a second comma ends the first name,
// so "DOE, JANE, 1950" gives the same. No comma, or one at the start, goes whole to SplitFullName.
std::pair<std::string, std::string> SplitPersonName(std::string_view S) {
  const size_t Comma = S.find(',');
  if (Comma == kNone || Comma == 0) return SplitFullName(S);
  std::string Last = Trim(S.substr(0, Comma));
  std::string Rest = Trim(S.substr(Comma + 1));
  // A '#' or digit after the comma means the comma parted a name from a number, so only the part
  // before it is split as a full name.
  if (!Rest.empty() && (Rest[0] == '#' || IsDigitChar(Rest[0])))
    return SplitFullName(S.substr(0, Comma));
  if (const size_t Next = Rest.find(','); Next != kNone && Next > 0)
    Rest = Trim(Rest.substr(0, Next));
  return {Rest, Last};
}

// Returns the first adjacent pair of upper-case words, skipping pairs that start with TEL or
// HEALTH and any pair containing ON or BC.
std::string FindUpperCaseNamePair(std::string_view S) {
  const std::vector<std::string> Tokens = SplitBlanks(S);
  const auto Excluded = [](const std::string& Token) {
    return SameIgnoringCase(Token, "ON") || SameIgnoringCase(Token, "BC");
  };
  for (size_t Index = 0; Index + 1 < Tokens.size(); ++Index) {
    const std::string& A = Tokens[Index];
    const std::string& B = Tokens[Index + 1];
    if (!IsUpperWord(A) || !IsUpperWord(B)) continue;
    if (SameIgnoringCase(A, "TEL") || SameIgnoringCase(A, "HEALTH") || Excluded(A) || Excluded(B))
      continue;
    // When the third token is an upper-case word of 2 to 4 characters and the fourth starts with
    // '#' or a digit, the third is appended to the second with no blank: "JANE MAC DO 1234" gives
    // "JANE MACDO".
    if (Index + 3 < Tokens.size()) {
      const std::string& C = Tokens[Index + 2];
      const std::string& D = Tokens[Index + 3];
      const size_t Length = CharLength(C);
      if (Upper(C) == C && Length >= 2 && Length <= 4 && HasLetter(C) && FirstDigit(C) == kNone &&
          (D[0] == '#' || IsDigitChar(D[0]))) {
        return A + " " + B + C;
      }
    }
    return A + " " + B;
  }
  return {};
}

// The six letters and digits left after AlnumKey must alternate letter, digit: "m5v 2t6" becomes
// "M5V2T6" and passes, while "123456" or a seven-character key fails.
bool LooksLikePostalCode(std::string_view S) {
  const std::string Key = Upper(AlnumKey(S));
  if (Key.size() != 6) return false;
  for (size_t Index = 0; Index < 6; ++Index) {
    if ((Index % 2 == 0) ? !IsLetterChar(Key[Index]) : !IsDigitChar(Key[Index])) return false;
  }
  return true;
}

std::string FormatPostalCode(std::string_view S) {
  const std::string Key = Upper(AlnumKey(S));
  // Any six-character key gets a blank after its third character ("M5V2T6" gives "M5V 2T6"); other
  // input comes back trimmed, unchanged otherwise.
  return Key.size() == 6 ? Key.substr(0, 3) + " " + Key.substr(3) : Trim(S);
}

std::string FormatPhoneNumber(std::string_view S) {
  // Input shorter than ten characters comes back unchanged; longer input keeps its first ten as
  // 3-3-4, so callers pass digits only.
  if (S.size() < 10) return std::string(S);
  return std::string(S.substr(0, 3)) + "-" + std::string(S.substr(3, 3)) + "-" +
         std::string(S.substr(6, 4));
}

// Needs at least three comma pieces for "street, city, province postal": "12 Main St, Toronto, ON
// M5V2T6" sets address1 "12 Main St", city "Toronto", province "ON" and postal code "M5V 2T6".
// Fewer pieces put the whole text in address1. Pieces past the third appear only in
// patient_address.
void SetPatientAddress(TJson& Patient, const std::string& Address) {
  const std::string Whole = Trim(Address);
  if (Whole.empty()) return;
  std::vector<std::string> Pieces;
  size_t From = 0;
  // From runs to size() so the piece after the last comma is taken; a missing comma counts as
  // size(), which ends the loop. Empty pieces between adjacent commas are skipped.
  while (From <= Address.size()) {
    const size_t Comma = std::min(Address.find(',', From), Address.size());
    if (Comma > From) Pieces.push_back(Address.substr(From, Comma - From));
    From = Comma + 1;
  }
  if (Pieces.size() < 3) {
    SetText(Patient, "patient_address1", Whole);
    SetText(Patient, "patient_address", Whole);
    return;
  }
  const std::string Third = Trim(Pieces[2]);
  // A third piece with no blank is taken whole as the province, and the postal-code field is left
  // as it was.
  const size_t Blank = Third.find(' ');
  const std::string Province = Blank == kNone ? Third : Third.substr(0, Blank);
  const std::string Postal =
      Blank == kNone ? std::string() : Trim(FormatPostalCode(Trim(Third.substr(Blank + 1))));
  SetText(Patient, "patient_address1", Trim(Pieces[0]));
  SetText(Patient, "patient_city", Trim(Pieces[1]));
  SetText(Patient, "patient_province", Province);
  if (!Postal.empty()) SetText(Patient, "patient_postalcode", Postal);
  SetText(Patient, "patient_address", Whole);
}

// Handles a summary such as "Patient: NAME, DOB ..., Address: ..., Phone: ...". The block runs
// from the first "Patient Name:" or "Patient:" to the earliest doctor, Rx or medication marker, or
// to the first drug name if that comes sooner. Without either end the block is SliceChars's 260
// characters from the label.
void RecoverLabelledSummaryPatient(TJson& Root) {
  TJson* Patient = ObjectAt(Root, "patient");
  TJson* Doctor = ObjectAt(Root, "doctor");
  if (!Patient || !Doctor) return;
  const std::string Ocr = Text(Root, "ocr_text");
  if (FindIgnoringCase(Ocr, "patient:") == kNone && FindIgnoringCase(Ocr, "patient name:") == kNone)
    return;
  const size_t A = FindFirstOf(Ocr, {"Patient Name:", "Patient:"});
  if (A == kNone) return;
  static const TLineMarkers kBlockEnds = {", Doctor", ". Doctor",      " Doctor:",   ". Rx:",
                                           " Rx:",     ". Medication", " Medication"};
  static const TLineMarkers kNameStops = {
      ", DOB",    " DOB",      ". DOB",   ", HCN",   " HCN",     ", PHN",     " PHN",
      ", Health", ". Health",  " Health", ", Address", ". Address", " Address", ", Phone",
      ". Phone",  " Phone",    ", Doctor", ". Doctor", " Doctor"};
  static const TLineMarkers kAddressStops = {
      ", Phone", ". Phone", " Phone", ", Email", ". Email", " Email", ", Prescription Date",
      ". Prescription Date", " Prescription Date", ", Doctor", ". Doctor", " Doctor"};
  static const TLineMarkers kHealthStops = {
      " /",       "/",       ", DOB",     ". DOB",        " DOB",       ", Age",
      ". Age",    " Age",    ", Tel",     ". Tel",        " Tel",       ", Fax",
      ". Fax",    " Fax",    ", Address", ". Address",    " Address",   ", Phone",
      ". Phone",  " Phone",  ", Email",   ". Email",      " Email",     ", Doctor",
      ". Doctor", " Doctor", " OZEMPIC ", " PREDNISONE ", " Medication"};
  static const TLineMarkers kPhoneStops = {
      ", Email", ". Email", " Email", ", Doctor", ". Doctor", " Doctor", ", Health", ". Health",
      " Health", " Health Ins", ", HN", " HN", ". Medications", " Medications"};
  // Searching from A+1 keeps a marker at the label itself from ending the block empty.
  size_t E = FindFirstOf(Ocr, kBlockEnds.Views(), A + 1);
  const size_t D = FirstDrugNamePos(Root, Ocr);
  // A drug name ends the block only when it lies after the label and before any block-end marker
  // found.
  if (D != kNone && D > A && (E == kNone || E <= A || D < E)) E = D;
  const std::string Block = (E != kNone && E > A) ? Ocr.substr(A, E - A) : SliceChars(Ocr, A, 260);

  const std::string Name = CleanNameLine(
      ExtractAfterLabel(Block, {"Patient Name:", "Patient:"}, kNameStops.Views()));
  bool Changed = false;
  // A name other than the doctor's is written only when it has at least two words. A one-word name
  // still lets the address, health number and phone below be read.
  if (!Name.empty() && !SameIgnoringCase(Name, DoctorFullName(Doctor))) {
    if (SplitBlanks(Name).size() >= 2) {
      const auto [FirstName, LastName] = SplitPersonName(Name);
      SetText(*Patient, "patient_firstname", FirstName);
      SetText(*Patient, "patient_lastname", LastName);
    }
    Changed = true;
  } else if (!Name.empty()) {
    // The model took the prescriber for the patient: only its names go, and only when the
    // health number shows it is not the prescriber's own licence.
    const std::string Health = DigitsOnly(Text(Patient, "patient_healthnum"));
    // The names are cleared only when the patient's health number has digits that differ from the
    // doctor's licence; then the function ends without reading the address, health number or
    // phone.
    if (!Health.empty() && Health != DigitsOnly(Text(Doctor, "doctor_license_nums_cpsid"))) {
      SetText(*Patient, "patient_firstname", "");
      SetText(*Patient, "patient_lastname", "");
    }
    return;
  }

  // The address lies within the block: it never reaches the drug lines after it.
  const std::string Address = ExtractAfterLabel(Block, {"Address:"}, kAddressStops.Views());
  if (!Address.empty()) {
    SetPatientAddress(*Patient, Address);
    Changed = true;
  }
  // The number's digits come from one line: digits of the lines below are other fields.
  const std::string Health = DigitsOnly(FirstLine(ExtractAfterLabel(
      Block,
      {"HCN:", "Health Card:", "Health Number:", "Health Ins.#", "Health Ins. #", "Health Ins:",
       "Health Ins", "PHN:"},
      kHealthStops.Views())));
  // Only 10 to 12 digits are taken: "1234 567 890 AB" gives 1234567890 and is written, while a
  // 13-digit run leaves the field as it was.
  if (Health.size() >= 10 && Health.size() <= kMaxSummaryHealthDigits) {
    SetText(*Patient, "patient_healthnum", Health);
    Changed = true;
  }
  const std::string Phone =
      DigitsOnly(ExtractAfterLabel(Block, {"Phone:", "Tel:", "Tel"}, kPhoneStops.Views()));
  if (Phone.size() >= 10) {
    // Only the first ten digits are kept, so "416-555-1234 ext 22" becomes "416-555-1234".
    SetText(*Patient, "patient_phone", FormatPhoneNumber(First(Phone, 10)));
    Changed = true;
  }
  if (Changed) LogFmt("Post-processed patient from labeled OCR summary: %s", LoggedName(Name));
}

// Handles "Name & Full Residential Address of Patient: NAME 12 STREET CITY PR POSTAL" up to the
// first " Phone H:", " Phone:", " PHN " or " Date of Birth". The name is the text before the first
// digit (the street number), and the rest is the address.
void RecoverResidentialBlockPatient(TJson& Root) {
  TJson* Patient = ObjectAt(Root, "patient");
  if (!Patient) return;
  const std::string Ocr = Text(Root, "ocr_text");
  static constexpr std::string_view kShort = "Name & Full Residential Address of Patient:";
  static constexpr std::string_view kLong = "Name and Full Residential Address of Patient:";
  const size_t A = FindFirstOf(Ocr, {kShort, kLong});
  if (A == kNone) return;
  // The label that matched (case ignored) decides how many characters to skip before the value.
  const size_t Start =
      A + (SameIgnoringCase(std::string_view(Ocr).substr(A, kShort.size()), kShort) ? kShort.size()
                                                                                    : kLong.size());
  const size_t B = FindFirstOf(Ocr, {" Phone H:", " Phone:", " PHN ", " Date of Birth"}, Start);
  if (B == kNone || B <= Start) return;
  const std::string Block = Trim(std::string_view(Ocr).substr(Start, B - Start));
  const size_t P = FirstDigit(Block);
  // A block that starts with a digit, or has none, has no name to split; the function then returns
  // and changes nothing, not even the doctor's fields.
  if (P == kNone || P == 0) return;
  const std::string Name = Trim(Block.substr(0, P));
  const std::string Rest = Trim(Block.substr(P));
  bool Changed = false;

  const auto [FirstName, LastName] = SplitPersonName(Name);
  if (!FirstName.empty() && !LastName.empty()) {
    SetText(*Patient, "patient_firstname", FirstName);
    SetText(*Patient, "patient_lastname", LastName);
    Changed = true;
  }

  const std::vector<std::string> Tokens = SplitBlanks(Rest);
  size_t Province = kNone;
  size_t Postal = kNone;
  // Province is the last token of exactly two ASCII capitals, and Postal is the last token that
  // alone or with the next makes a postal code. In "12 KING ST W TORONTO ON M5V 2T6", "ST" is
  // replaced by "ON" (index 5) and Postal is 6. City becomes "TORONTO", street "12 KING ST W" and
  // code "M5V 2T6".
  for (size_t Index = 0; Index < Tokens.size(); ++Index) {
    const std::string& Token = Tokens[Index];
    if (Token.size() == 2 && Token[0] >= 'A' && Token[0] <= 'Z' && Token[1] >= 'A' &&
        Token[1] <= 'Z') {
      Province = Index;
    }
    if ((Index + 1 < Tokens.size() && LooksLikePostalCode(Token + Tokens[Index + 1])) ||
        LooksLikePostalCode(Token)) {
      Postal = Index;
    }
  }
  if (Province != kNone && Province > 0 && Postal != kNone && Postal > Province) {
    // The city is the one token before the province; any earlier tokens form the street.
    const std::string City = Tokens[Province - 1];
    const std::string Code = FormatPostalCode(
        Postal + 1 < Tokens.size() ? Tokens[Postal] + " " + Tokens[Postal + 1] : Tokens[Postal]);
    std::string Street;
    for (size_t Index = 0; Index + 1 < Province; ++Index)
      Street += (Street.empty() ? "" : " ") + Tokens[Index];
    if (!Street.empty()) SetText(*Patient, "patient_address1", Street);
    SetText(*Patient, "patient_city", City);
    SetText(*Patient, "patient_province", Tokens[Province]);
    SetText(*Patient, "patient_postalcode", Code);
    SetText(*Patient, "patient_address",
            Trim(Street + ", " + City + " " + Tokens[Province] + " " + Code));
    Changed = true;
  }

  // The "PHN" label is looked for in the whole OCR text, not just the block. The first run of
  // digits, cut to 20, is written only when it has at least 8.
  const std::string Health =
      First(FirstDigitRun(
                ExtractAfterLabel(Ocr, {"PHN"}, {" Date of Birth", " DOB", " Prescription Items"})),
            20);
  if (Health.size() >= 8) {
    SetText(*Patient, "patient_healthnum", Health);
    Changed = true;
  }
  // The phone is written only when at least ten digits follow the label; the first ten are kept.
  const std::string Phone = First(DigitsOnly(ExtractAfterLabel(Ocr, {"Phone H:", "Phone:"},
                                                               {" PHN", " Date of Birth", " DOB"})),
                                  10);
  if (Phone.size() == 10) {
    SetText(*Patient, "patient_phone", FormatPhoneNumber(Phone));
    Changed = true;
  }

  if (TJson* Doctor = ObjectAt(Root, "doctor")) {
    // Only an empty doctor fax is filled, from a "Fax:" label read up to the patient labels, and
    // only when it yields ten digits.
    if (Text(Doctor, "doctor_fax").empty()) {
      const std::string Fax =
          First(DigitsOnly(ExtractAfterLabel(Ocr, {"Fax:"},
                                             {" Name & Full", " Name and Full", " Patient:"})),
                10);
      if (Fax.size() == 10) SetText(*Doctor, "doctor_fax", FormatPhoneNumber(Fax));
    }
    const std::string Address = Text(Doctor, "doctor_address");
    // An empty doctor address, or the text "null", is rebuilt from the clinic fields as "street,
    // city province code" when any of them is set.
    if (Address.empty() || SameIgnoringCase(Address, "null")) {
      const std::string Street = Text(Doctor, "clinic_address1");
      const std::string City = Text(Doctor, "clinic_city");
      const std::string Prov = Text(Doctor, "clinic_province");
      const std::string Code = Text(Doctor, "clinic_postalcode");
      if (!Street.empty() || !City.empty() || !Prov.empty() || !Code.empty()) {
        SetText(*Doctor, "doctor_address", Trim(Street + ", " + City + " " + Prov + " " + Code));
      }
    }
  }
  if (Changed) LogFmt("Post-processed full residential patient block: %s", LoggedName(Name));
}

// Anchors on the "Pract. No" label: the non-empty lines above it are the heading. The name comes
// from the first heading line with '(' (the text before it), but an "MRP:" value takes its place.
// The licence, phone, fax and clinic address are then read around the label.
void RecoverOscarPrescriber(TJson& Root) {
  TJson* Doctor = ObjectAt(Root, "doctor");
  if (!Doctor) return;
  const std::string Ocr = Text(Root, "ocr_text");
  const size_t A = FindFirstOf(Ocr, {"Pract. No.:", "Pract No.:", "Pract. No"});
  if (A == kNone) return;
  const std::vector<std::string> Head = NonEmptyLines(Trim(std::string_view(Ocr).substr(0, A)));
  std::string Name;
  for (const std::string& Line : Head) {
    if (const size_t Paren = Line.find('('); Paren != kNone) {
      Name = Trim(Line.substr(0, Paren));
      break;
    }
  }
  std::string Mrp = ExtractAfterLabel(
      Ocr, {"MRP:"}, {" Created by:", " Requesting:", " Patient:", " Pract. No.", " Pract No."});
  if (const size_t Paren = Mrp.find('('); Paren != kNone && Paren > 0)
    Mrp = Trim(Mrp.substr(0, Paren));
  if (!Mrp.empty()) {
    Name = Mrp;
  } else if (const size_t Colon = Name.find(':'); Colon != kNone) {
    Name = Trim(Name.substr(Colon + 1));
  }
  if (!Name.empty()) {
    const auto [FirstName, LastName] = SplitPersonName(Name);
    if (!FirstName.empty() && !LastName.empty()) {
      SetText(*Doctor, "doctor_firstname", FirstName);
      SetText(*Doctor, "doctor_lastname", LastName);
      SetText(*Doctor, "doctor_name", FirstName + " " + LastName);
    }
  }
  // The licence is the first digit run within 35 characters of the label, cut to 12. It is written
  // even when no name was found.
  const std::string Licence = First(FirstDigitRun(SliceChars(Ocr, A, 35)), 12);
  if (!Licence.empty()) SetText(*Doctor, "doctor_license_nums_cpsid", Licence);
  // The labels must end within 130 (150) characters of the "Pract. No" label.
  const size_t Tel = FindFirstOf(Ocr, {"Tel:"}, A, ForwardChars(Ocr, A, 131));
  if (Tel != kNone) {
    // PhoneFrom reads the 24 characters from the label and needs ten digits among them.
    if (std::string Phone = PhoneFrom(SliceChars(Ocr, Tel, 24)); !Phone.empty())
      SetText(*Doctor, "doctor_phone", Phone);
  }
  const size_t Fax = FindFirstOf(Ocr, {"Fax:"}, A, ForwardChars(Ocr, A, 151));
  if (Fax != kNone) {
    if (std::string Number = PhoneFrom(SliceChars(Ocr, Fax, 24)); !Number.empty()) {
      SetText(*Doctor, "doctor_fax", Number);
    }
  }
  // Without a name the clinic address is not set and nothing is logged, though the licence, phone
  // or fax may already have been written.
  if (Name.empty()) return;
  if (Head.size() >= 3) {
    // The third-last heading line is the street and the second-last the city line: with [..., "12
    // Main St", "Toronto ON M5V 2T6", "Tel line"] the address becomes "12 Main St Toronto ON M5V
    // 2T6".
    const std::string& Street = Head[Head.size() - 3];
    SetText(*Doctor, "clinic_address1", Trim(Street));
    SetText(*Doctor, "doctor_address", Trim(Street + " " + Head[Head.size() - 2]));
  }
  LogFmt("Post-processed class 1 OSCAR doctor block: %s", LoggedName(Name));
}

// Nothing happens when the patient already has both names, a health number that is not the
// doctor's licence and a phone that is not the doctor's phone. Otherwise the block just before the
// first drug name is searched for the patient's name, address, health number and phone.
void RecoverClass1Patient(TJson& Root) {
  TJson* Patient = ObjectAt(Root, "patient");
  TJson* Doctor = ObjectAt(Root, "doctor");
  if (!Patient || !Doctor) return;
  const std::string Health = DigitsOnly(Text(Patient, "patient_healthnum"));
  const std::string Phone = DigitsOnly(Text(Patient, "patient_phone"));
  if (!Text(Patient, "patient_firstname").empty() && !Text(Patient, "patient_lastname").empty() &&
      !Health.empty() && Health != DigitsOnly(Text(Doctor, "doctor_license_nums_cpsid")) &&
      !Phone.empty() && Phone != DigitsOnly(Text(Doctor, "doctor_phone"))) {
    return;
  }
  const std::string Ocr = Text(Root, "ocr_text");
  const size_t D = FirstDrugNamePos(Root, Ocr);
  if (D == kNone) return;
  // Only labels that end by ForwardChars(Ocr, D, 1) count, so a health label after the first drug
  // name is ignored.
  const size_t H = FindFirstOf(Ocr, {"Health Ins.#", "Health Ins. #", "Health Ins", "PHN"}, 0,
                               ForwardChars(Ocr, D, 1));
  // The block starts 140 characters before the health label. Without one it starts at the last
  // month name before the drug, and failing that 180 characters before the drug.
  size_t Start = H != kNone ? BackwardChars(Ocr, H, 140) : LastMonthNameBefore(Ocr, D);
  if (Start == kNone) Start = BackwardChars(Ocr, D, 180);
  const std::string Block = Trim(std::string_view(Ocr).substr(Start, D > Start ? D - Start : 0));
  const std::string Name = FindUpperCaseNamePair(Block);
  // A pair equal to the doctor's full name is the prescriber, so the patient is left unchanged.
  if (Name.empty() || SameIgnoringCase(Name, DoctorFullName(Doctor))) return;
  const std::vector<std::string> Pieces = SplitBlanks(Name);
  if (Pieces.size() >= 2) {
    SetText(*Patient, "patient_firstname", Pieces[0]);
    SetText(*Patient, "patient_lastname", Pieces[1]);
  }

  // The search is case-sensitive; when the full pair is not found, the position of its first word
  // sets where the address starts.
  size_t N = Block.find(Name);
  if (N == kNone) N = Block.find(Pieces[0]);
  const size_t AfterName = N == kNone ? 0 : N + Name.size();
  // Only these two spellings end the address and give the health number; "PHN" and "Health Ins"
  // without '#' do not.
  size_t Ins = Block.find("Health Ins.#");
  if (Ins == kNone) Ins = Block.find("Health Ins. #");
  if (N != kNone) {
    size_t Tel = Block.find("Tel:", AfterName);
    if (Tel == kNone) Tel = Block.find("Tel ", AfterName);
    // The address ends at the first Tel label, health label or block end. "JANE DOE 12 Main St
    // Tel: 416..." gives "12 Main St". The city, province and postal code are nulled because the
    // address is not split.
    const size_t End = std::min({Tel, Ins, Block.size()});
    const std::string Address =
        End > AfterName ? Trim(Block.substr(AfterName, End - AfterName)) : std::string();
    if (!Address.empty()) {
      SetText(*Patient, "patient_address1", Address);
      SetNull(*Patient, "patient_city");
      SetNull(*Patient, "patient_province");
      SetNull(*Patient, "patient_postalcode");
      SetText(*Patient, "patient_address", Address);
    }
  }
  if (Ins != kNone) {
    // The first digit run within 40 characters of the label, cut to 20 digits.
    const std::string Number = First(FirstDigitRun(SliceChars(Block, Ins, 40)), 20);
    if (!Number.empty()) SetText(*Patient, "patient_healthnum", Number);
  }
  // With the name not found AfterName is 0, so the Tel label is searched from the block's start.
  size_t Tel = Block.find("Tel:", AfterName);
  if (Tel == kNone) Tel = Block.find("Tel ", AfterName);
  if (Tel != kNone) {
    if (std::string Number = PhoneFrom(SliceChars(Block, Tel, 30)); !Number.empty()) {
      SetText(*Patient, "patient_phone", Number);
    }
  }
  LogFmt("Post-processed class 1 patient block from OCR text: %s", LoggedName(Name));
}

// Reads the patient after "Rx for:" (or, failing that, "For:"), up to the first drug name. Without
// a drug name after it, the block ends at a Quantity, Refills or pharmacy-instructions marker, or
// at the end of the text. The name is the text before the first digit.
void RecoverRxForPatient(TJson& Root) {
  TJson* Patient = ObjectAt(Root, "patient");
  TJson* Doctor = ObjectAt(Root, "doctor");
  if (!Patient || !Doctor) return;
  const std::string Ocr = Text(Root, "ocr_text");
  size_t S = FindIgnoringCase(Ocr, "rx for:");
  if (S != kNone) {
    // Skips the seven characters of "rx for:".
    S += 7;
  } else {
    S = FindFirstOf(Ocr, {"For:"});
    if (S == kNone) return;
    S += 4;
  }
  size_t E = FirstDrugNamePos(Root, Ocr);
  // A drug name at or before the label cannot end the block, so the field markers are tried
  // instead.
  if (E == kNone || E <= S)
    E = FindFirstOf(Ocr, {" Quantity:", " Refills:", " Instructions for Pharmacy:"}, S);
  if (E == kNone || E <= S) E = Ocr.size();
  const std::string Block = Trim(std::string_view(Ocr).substr(S, E - S));
  if (Block.empty()) return;
  const size_t P = FirstDigit(Block);
  // No digit, or one at the start, leaves no name, and nothing is changed.
  if (P == kNone || P == 0) return;
  const std::string Name = Trim(Block.substr(0, P));
  if (SameIgnoringCase(Name, DoctorFullName(Doctor))) return;
  bool Changed = false;
  const auto [FirstName, LastName] = SplitFullName(Name);
  if (!FirstName.empty() && !LastName.empty()) {
    SetText(*Patient, "patient_firstname", FirstName);
    SetText(*Patient, "patient_lastname", LastName);
    Changed = true;
  }
  // A health number in postal-code form is emptied, since such a value is not taken as a health
  // number here.
  if (LooksLikePostalCode(Text(Patient, "patient_healthnum"))) {
    SetText(*Patient, "patient_healthnum", "");
    Changed = true;
  }
  const size_t M = FindFirstOf(Block, {"(H)", " Tel:", " Phone:"});
  // With a marker, 26 characters are read from 16 before it, so "416-555-1234 (H)" is caught.
  // Without one, the last 25 characters of the block are read.
  const std::string Slice = M != kNone ? SliceChars(Block, BackwardChars(Block, M, 16), 26)
                                       : Block.substr(BackwardChars(Block, Block.size(), 25));
  if (std::string Phone = PhoneFrom(Slice); !Phone.empty()) {
    SetText(*Patient, "patient_phone", Phone);
    Changed = true;
  }
  if (Changed) LogFmt("Post-processed class 11 patient from Rx For block: %s", LoggedName(Name));
}

}  // namespace orv
