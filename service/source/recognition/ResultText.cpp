/*
 * Reads and writes members of a recognition result's JSON and supplies the ASCII-only text helpers
 * the repairs share, most as thin wrappers over core text and JSON functions. The JSON accessors
 * treat a Holder that is not an object as empty: reads give empty text, false or nullptr, and
 * writes do nothing. The character counters walk UTF-8 through CharAt, which sizes one character
 * in bytes and in 16-bit code units, so positions from ForwardChars, BackwardChars and SliceChars
 * never fall inside a sequence.
 */
#include "recognition/ResultText.h"

#include <cstdint>

#include "core/JsonText.h"
#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"

namespace orv::resulttext {

namespace {

// True only for a byte of the form 10xxxxxx; a position at or past the end reads as no
// continuation, so callers may probe beyond S.
bool IsContinuation(std::string_view S, size_t Pos) {
  return Pos < S.size() && (static_cast<uint8_t>(S[Pos]) & 0xC0) == 0x80;
}

// The bytes and 16-bit code units of the character at Pos. A byte that starts no
// complete sequence is one character on its own, as the Kroll text rules read it.
std::pair<size_t, size_t> CharAt(std::string_view S, size_t Pos) {
  // Pos must lie inside S. Leads C2-DF, E0-EF and F0-F4 announce one, two or three continuation
  // bytes; any other lead, a lone continuation byte included, keeps Extra at 0.
  const uint8_t Lead = static_cast<uint8_t>(S[Pos]);
  size_t Extra = 0;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Extra = 1;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Extra = 2;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Extra = 3;
  }
  for (size_t Index = 1; Index <= Extra; ++Index) {
    if (!IsContinuation(S, Pos + Index)) return {1, 1};
  }
  // A four-byte character counts as two code units and every other as one: a two-byte letter gives
  // {2,1}, a three-byte one {3,1}, a four-byte one {4,2}.
  return {Extra + 1, Extra == 3 ? 2 : 1};
}

}  // namespace

std::string ValueText(const TJson& Value) { return JsonScalarText(Value); }

std::string Text(const TJson* Holder, std::string_view Key) {
  return Holder ? JsonMemberText(*Holder, Key) : std::string();
}

std::string Text(const TJson& Holder, std::string_view Key) { return Text(&Holder, Key); }

bool Flag(const TJson& Holder, std::string_view Key) {
  if (!Holder.is_object()) return false;
  const auto Found = Holder.find(Key);
  if (Found == Holder.end()) return false;
  // Only a JSON boolean or text reading "true" in any case counts; the number 1 gives "1" and so
  // false.
  if (Found->is_boolean()) return Found->get<bool>();
  return SameIgnoringCase(ValueText(*Found), "true");
}

TJson* ObjectAt(TJson& Holder, std::string_view Key) {
  if (!Holder.is_object()) return nullptr;
  const auto Found = Holder.find(Key);
  return Found != Holder.end() && Found->is_object() ? &*Found : nullptr;
}

TJson* ArrayAt(TJson& Holder, std::string_view Key) {
  if (!Holder.is_object()) return nullptr;
  const auto Found = Holder.find(Key);
  return Found != Holder.end() && Found->is_array() ? &*Found : nullptr;
}

void SetValue(TJson& Holder, std::string_view Key, TJson Value) {
  if (!Holder.is_object()) return;
  const std::string Name(Key);
  // Erasing first makes the assignment append, so in this ordered JSON the key ends up last even
  // when it was already present.
  Holder.erase(Name);
  Holder[Name] = std::move(Value);
}

char LowerChar(char Ch) { return LowerAsciiChar(Ch); }
char UpperChar(char Ch) {
  return (Ch >= 'a' && Ch <= 'z') ? static_cast<char>(Ch - 'a' + 'A') : Ch;
}
bool IsDigitChar(char Ch) { return Ch >= '0' && Ch <= '9'; }
bool IsLetterChar(char Ch) { return (Ch >= 'a' && Ch <= 'z') || (Ch >= 'A' && Ch <= 'Z'); }

std::string Lower(std::string_view S) { return LowerAscii(S); }

std::string Upper(std::string_view S) { return UpperAscii(S); }

bool SameIgnoringCase(std::string_view A, std::string_view B) {
  return SameTextIgnoringCase(A, B);
}

// Tries every start from From, so cost grows with the sizes of S and Needle multiplied. A From
// past the last possible start gives npos; an empty Needle matches at From when From is at most
// S's size.
size_t FindIgnoringCase(std::string_view S, std::string_view Needle, size_t From) {
  if (Needle.size() > S.size()) return std::string_view::npos;
  for (size_t Pos = From; Pos + Needle.size() <= S.size(); ++Pos) {
    if (SameIgnoringCase(S.substr(Pos, Needle.size()), Needle)) return Pos;
  }
  return std::string_view::npos;
}

std::string Trim(std::string_view S) { return std::string(TrimBlanks(S)); }

std::vector<std::string> SplitBlanks(std::string_view S) {
  std::vector<std::string> Pieces;
  std::string Piece;
  for (char Ch : S) {
    // Only the space character separates; tabs stay inside pieces. "a  b " gives {"a", "b"}.
    if (Ch == ' ') {
      if (!Piece.empty()) Pieces.push_back(std::move(Piece));
      Piece.clear();
    } else {
      Piece += Ch;
    }
  }
  if (!Piece.empty()) Pieces.push_back(std::move(Piece));
  return Pieces;
}

std::string AlnumKey(std::string_view S) {
  std::string Key;
  for (char Ch : S) {
    if (IsAlnumChar(Ch)) Key += LowerChar(Ch);
  }
  return Key;
}

std::string FirstDigitRun(std::string_view S) {
  // Skips to the first digit and takes that run: "x12y34" gives "12", and text without digits
  // gives empty.
  size_t Start = 0;
  while (Start < S.size() && !IsDigitChar(S[Start])) ++Start;
  size_t End = Start;
  while (End < S.size() && IsDigitChar(S[End])) ++End;
  return std::string(S.substr(Start, End - Start));
}

bool HasLetter(std::string_view S) {
  for (char Ch : S) {
    if (IsLetterChar(Ch)) return true;
  }
  return false;
}

bool HasTenDigits(std::string_view S) { return DigitsOnly(S).size() == 10; }

bool ContainsAnyText(std::string_view S, const std::vector<std::string_view>& List) {
  for (std::string_view Entry : List) {
    if (FindIgnoringCase(S, Entry) != std::string_view::npos) return true;
  }
  return false;
}

namespace {
// W stands at Pos with no letter or digit right before or right after it.
bool WholeWordAt(std::string_view S, size_t Pos, std::string_view W) {
  if (Pos + W.size() > S.size() || !SameIgnoringCase(S.substr(Pos, W.size()), W)) return false;
  if (Pos > 0 && IsAlnumChar(S[Pos - 1])) return false;
  return Pos + W.size() >= S.size() || !IsAlnumChar(S[Pos + W.size()]);
}
}  // namespace

bool ContainsWholeWord(std::string_view S, std::string_view W) {
  if (W.empty()) return false;
  // Every case-insensitive hit is checked for word edges, so "po" in "apo po" fails at 1 and
  // succeeds at 4.
  for (size_t Pos = FindIgnoringCase(S, W); Pos != std::string_view::npos;
       Pos = FindIgnoringCase(S, W, Pos + 1)) {
    if (WholeWordAt(S, Pos, W)) return true;
  }
  return false;
}

std::string ReplaceWholeWord(std::string_view S, std::string_view W, std::string_view R) {
  if (W.empty()) return std::string(S);
  std::string Out;
  size_t Pos = 0;
  while (Pos < S.size()) {
    // A match is tried at every byte and R is never rescanned: replacing "tab" by "tablet" in "tab
    // tabs" gives "tablet tabs".
    if (WholeWordAt(S, Pos, W)) {
      Out += R;
      Pos += W.size();
    } else {
      Out += S[Pos++];
    }
  }
  return Out;
}

std::pair<std::string, std::string> SplitFullName(std::string_view S) {
  // The last piece becomes the last name and the rest, joined by single spaces, the first: "A  B
  // C" gives ("A B", "C"); one piece gives an empty first name.
  const std::vector<std::string> Pieces = SplitBlanks(TrimBlanks(S));
  if (Pieces.empty()) return {};
  if (Pieces.size() == 1) return {std::string(), Pieces[0]};
  std::string First;
  for (size_t Index = 0; Index + 1 < Pieces.size(); ++Index) {
    if (!First.empty()) First += ' ';
    First += Pieces[Index];
  }
  return {First, Pieces.back()};
}

std::string CutAtFirstMarker(std::string_view S, const std::vector<std::string_view>& Markers) {
  size_t Earliest = std::string_view::npos;
  for (std::string_view Marker : Markers) {
    const size_t Pos = FindIgnoringCase(S, Marker);
    // The earliest hit among all markers wins, whatever the list order: "10 mg daily prn" with
    // {"prn", "daily"} is cut to "10 mg".
    if (Pos < Earliest) Earliest = Pos;
  }
  // A marker at the very start leaves nothing before it to keep.
  if (Earliest == std::string_view::npos || Earliest == 0) return std::string(S);
  // Only this path trims; with no marker, or one at the start, S comes back as given.
  return Trim(S.substr(0, Earliest));
}

void AppendOverrideNote(TJson& Drug, const std::string& Note) {
  const std::string Old = Text(Drug, "override_notes");
  if (Old.empty()) {
    SetText(Drug, "override_notes", Note);
  } else if (FindIgnoringCase(Old, Note) == std::string_view::npos) {
    SetText(Drug, "override_notes", Old + "; " + Note);
  }
}

size_t CharLength(std::string_view S) {
  size_t Units = 0;
  for (size_t Pos = 0; Pos < S.size();) {
    // Units are summed per character: a two-, a three- and a four-byte character take 9 bytes and
    // count 4 units.
    const auto [Bytes, Count] = CharAt(S, Pos);
    Pos += Bytes;
    Units += Count;
  }
  return Units;
}

size_t ForwardChars(std::string_view S, size_t Pos, size_t Count) {
  while (Pos < S.size()) {
    const auto [Bytes, Units] = CharAt(S, Pos);
    // Stops before a character needing more units than remain, so Count 1 before a four-byte
    // character leaves Pos unchanged.
    if (Units > Count) break;
    Count -= Units;
    Pos += Bytes;
  }
  return std::min(Pos, S.size());
}

size_t BackwardChars(std::string_view S, size_t Pos, size_t Count) {
  Pos = std::min(Pos, S.size());
  while (Pos > 0 && Count > 0) {
    // The start of the character that ends at Pos: at most three continuation bytes back.
    size_t Start = Pos - 1;
    while (Start > 0 && Pos - Start < 4 && IsContinuation(S, Start)) --Start;
    auto [Bytes, Units] = CharAt(S, Start);
    // When no sequence found ends exactly at Pos, the last byte is taken alone, as CharAt reads
    // stray bytes going forward.
    if (Start + Bytes != Pos) {
      Start = Pos - 1;
      Units = 1;
    }
    if (Units > Count) break;
    Count -= Units;
    Pos = Start;
  }
  return Pos;
}

std::string SliceChars(std::string_view S, size_t Pos, size_t Count) {
  // Pos should start a character; one at or past the end gives empty text.
  if (Pos >= S.size()) return {};
  return std::string(S.substr(Pos, ForwardChars(S, Pos, Count) - Pos));
}

std::string LoggedName(std::string_view Name) {
  return LogDebugOn() ? std::string(Name) : NameInitials(Name);
}

std::string LoggedText(std::string_view Text) {
  return LogDebugOn() ? std::string(Text) : MaskCharacters(Text);
}

}  // namespace orv::resulttext
