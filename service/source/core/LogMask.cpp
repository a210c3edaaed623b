#include "core/LogMask.h"

#include <optional>
#include <utility>

namespace orv {

namespace {

bool IsContinuationByte(char Ch) { return (static_cast<unsigned char>(Ch) & 0xC0) == 0x80; }

// The length of the character that starts at Pos: the byte and its continuation bytes.
size_t CharLength(std::string_view Text, size_t Pos) {
  size_t End = Pos + 1;
  while (End < Text.size() && IsContinuationByte(Text[End])) ++End;
  return End - Pos;
}

bool IsDigit(char Ch) { return Ch >= '0' && Ch <= '9'; }

bool IsKeptSeparator(char Ch) {
  return Ch == ' ' || Ch == '-' || Ch == '/' || Ch == '.' || Ch == '(' || Ch == ')';
}

bool IsBlank(char Ch) { return Ch == ' ' || (static_cast<unsigned char>(Ch) < 0x20); }

}  // namespace

std::string MaskCharacters(std::string_view Text, size_t KeepDigits) {
  // Digits at or after FirstKept stay; the ones before it are masked.
  size_t FirstKept = Text.size();
  for (size_t Pos = Text.size(); Pos > 0 && KeepDigits > 0; --Pos) {
    if (IsDigit(Text[Pos - 1])) {
      FirstKept = Pos - 1;
      --KeepDigits;
    }
  }
  std::string Out;
  Out.reserve(Text.size());
  for (size_t Pos = 0; Pos < Text.size();) {
    const size_t Length = CharLength(Text, Pos);
    const char Ch = Text[Pos];
    if (IsKeptSeparator(Ch) || (Pos >= FirstKept && IsDigit(Ch))) {
      Out += Ch;
    } else {
      Out += '*';
    }
    Pos += Length;
  }
  return Out;
}

std::string MaskHealthNumber(std::string_view Text) { return MaskCharacters(Text, 3); }

std::string NameInitials(std::string_view Name) {
  std::string Out;
  bool InWord = false;
  bool PendingBlank = false;
  for (size_t Pos = 0; Pos < Name.size();) {
    const size_t Length = CharLength(Name, Pos);
    const char Ch = Name[Pos];
    if (IsBlank(Ch)) {
      InWord = false;
      PendingBlank = !Out.empty();
    } else if (Ch == ',' || Ch == '-') {
      InWord = false;
      PendingBlank = false;
      Out += Ch;
    } else if (!InWord) {
      InWord = true;
      if (PendingBlank) Out += ' ';
      PendingBlank = false;
      Out.append(Name.substr(Pos, Length));
      Out += '.';
    }
    Pos += Length;
  }
  return Out;
}

namespace {

// Where the password of Url's userinfo stands (offset, length), when it has one. The
// authority runs from "//" (or the start) to the first '/', '?' or '#'; the userinfo ends
// at the authority's last '@', so an '@' inside the password belongs to the password.
std::optional<std::pair<size_t, size_t>> UrlPasswordSpan(std::string_view Url) {
  const size_t Scheme = Url.find("://");
  const size_t Start = Scheme == std::string_view::npos ? 0 : Scheme + 3;
  size_t End = Url.find_first_of("/?#", Start);
  if (End == std::string_view::npos) End = Url.size();
  const std::string_view Authority = Url.substr(Start, End - Start);
  const size_t At = Authority.rfind('@');
  if (At == std::string_view::npos) return std::nullopt;
  const size_t Colon = Authority.find(':');
  if (Colon == std::string_view::npos || Colon > At) return std::nullopt;
  return std::make_pair(Start + Colon + 1, At - Colon - 1);
}

}  // namespace

std::string MaskUrlPassword(std::string_view Url) {
  const auto Span = UrlPasswordSpan(Url);
  if (!Span || Span->second == 0) return std::string(Url);
  std::string Out(Url.substr(0, Span->first));
  Out += "***";
  Out.append(Url.substr(Span->first + Span->second));
  return Out;
}

bool HoldsMaskedUrlPassword(std::string_view Url) {
  const auto Span = UrlPasswordSpan(Url);
  return Span && Url.substr(Span->first, Span->second) == "***";
}

namespace {

// Calls Each with every URL of a list separated by "," or ";", then with the separator
// that follows it ('\0' after the last).
template <typename TEach>
void ForEachListedUrl(std::string_view List, TEach&& Each) {
  size_t Start = 0;
  for (;;) {
    const size_t End = List.find_first_of(",;", Start);
    if (End == std::string_view::npos) {
      Each(List.substr(Start), '\0');
      return;
    }
    Each(List.substr(Start, End - Start), List[End]);
    Start = End + 1;
  }
}

}  // namespace

std::string MaskUrlListPasswords(std::string_view List) {
  std::string Masked;
  ForEachListedUrl(List, [&](std::string_view Url, char Separator) {
    Masked += MaskUrlPassword(Url);
    if (Separator) Masked += Separator;
  });
  return Masked;
}

bool ListHoldsMaskedUrlPassword(std::string_view List) {
  bool Holds = false;
  ForEachListedUrl(List, [&](std::string_view Url, char) { Holds |= HoldsMaskedUrlPassword(Url); });
  return Holds;
}

}  // namespace orv
