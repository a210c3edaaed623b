/*
 * Walks a printf-style format, copying literal text and "%%" as they are. For each directive it
 * takes the next argument, checks its variant type against the conversion, and prints it with
 * snprintf. Flags, width and precision are kept, but the length letters are replaced: integers
 * print as long long and reals as double. Arguments left over at the end are ignored; a missing
 * argument or a type mismatch raises EFormatError naming the format.
 */
#include "core/StrFormat.h"

#include <cctype>
#include <cstdio>

namespace orv {

namespace {

[[noreturn]] void Fail(std::string_view Format) {
  throw EFormatError("Format '" + std::string(Format) + "' invalid or incompatible with argument");
}

std::string PrintOne(const std::string& Directive, auto Value) {
  // The first call, with a null buffer, measures the exact length. The second writes the text plus
  // its terminator, and resize then drops the terminator. A negative size gives an empty string.
  int Size = std::snprintf(nullptr, 0, Directive.c_str(), Value);
  if (Size < 0) return {};
  std::string Out(static_cast<size_t>(Size) + 1, '\0');
  std::snprintf(Out.data(), Out.size(), Directive.c_str(), Value);
  Out.resize(static_cast<size_t>(Size));
  return Out;
}

}  // namespace

std::string FormatArgs(std::string_view Format, const std::vector<TFormatArg>& Args) {
  std::string Out;
  size_t Next = 0;
  size_t Pos = 0;
  while (Pos < Format.size()) {
    char Ch = Format[Pos];
    if (Ch != '%') {
      Out += Ch;
      ++Pos;
      continue;
    }
    if (Pos + 1 < Format.size() && Format[Pos + 1] == '%') {
      Out += '%';
      Pos += 2;
      continue;
    }
    // %[flags][width][.precision][length]conversion
    size_t Start = Pos++;
    while (Pos < Format.size() && std::string_view("-+ #0").find(Format[Pos]) != std::string_view::npos) ++Pos;
    while (Pos < Format.size() && std::isdigit(static_cast<unsigned char>(Format[Pos]))) ++Pos;
    if (Pos < Format.size() && Format[Pos] == '.') {
      ++Pos;
      while (Pos < Format.size() && std::isdigit(static_cast<unsigned char>(Format[Pos]))) ++Pos;
    }
    // FlagsEnd marks where flags, width and precision end; the length letters after it are skipped
    // so the directive can be rebuilt. For example, "%5lu" becomes "%5llu".
    size_t FlagsEnd = Pos;
    while (Pos < Format.size() && std::string_view("hlLqjzt").find(Format[Pos]) != std::string_view::npos) ++Pos;
    if (Pos >= Format.size()) Fail(Format);
    char Conv = Format[Pos++];
    if (Next >= Args.size()) Fail(Format);
    const TFormatArg& Arg = Args[Next++];
    std::string Directive(Format.substr(Start, FlagsEnd - Start));
    switch (Conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        Directive += "ll";
        Directive += Conv;
        if (auto* Signed = std::get_if<long long>(&Arg)) {
          Out += PrintOne(Directive, *Signed);
        } else if (auto* Unsigned = std::get_if<unsigned long long>(&Arg)) {
          Out += PrintOne(Directive, *Unsigned);
        } else {
          Fail(Format);
        }
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        Directive += Conv;
        if (auto* Real = std::get_if<double>(&Arg)) {
          Out += PrintOne(Directive, *Real);
        } else if (auto* Signed = std::get_if<long long>(&Arg)) {
          Out += PrintOne(Directive, static_cast<double>(*Signed));
        } else if (auto* Unsigned = std::get_if<unsigned long long>(&Arg)) {
          Out += PrintOne(Directive, static_cast<double>(*Unsigned));
        } else {
          Fail(Format);
        }
        break;
      }
      case 's': {
        auto* Text = std::get_if<std::string_view>(&Arg);
        if (!Text) Fail(Format);
        // A bare "%s" appends the view directly. With a width or precision, the text goes through
        // snprintf on a NUL-terminated copy.
        if (Directive == "%") {
          Out += *Text;
        } else {
          Out += PrintOne(Directive + "s", std::string(*Text).c_str());
        }
        break;
      }
      case 'p': {
        auto* Pointer = std::get_if<const void*>(&Arg);
        if (!Pointer) Fail(Format);
        Out += PrintOne(Directive + "p", *Pointer);
        break;
      }
      default:
        Fail(Format);
    }
  }
  return Out;
}

}  // namespace orv
