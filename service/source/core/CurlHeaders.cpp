#include "core/CurlHeaders.h"

#include <stdexcept>

#include "core/StrFormat.h"

namespace orv {

namespace {

void AppendLine(TCurlHeaderList& List, const std::string& Line) {
  curl_slist* Grown = curl_slist_append(List.get(), Line.c_str());
  if (Grown == nullptr) throw std::runtime_error("Out of memory building HTTP headers");
  // The append returns the head of the grown list (the old head, unless it was empty).
  (void)List.release();
  List.reset(Grown);
}

}  // namespace

bool HasLineBreak(std::string_view Text) {
  return Text.find_first_of("\r\n") != std::string_view::npos;
}

void AddCurlHeader(TCurlHeaderList& List, const std::string& Name, const std::string& Value) {
  if (Name.empty() || HasLineBreak(Name) || HasLineBreak(Value) ||
      Name.find(':') != std::string::npos)
    throw std::runtime_error(Format("Invalid HTTP header: %s", Name));
  AppendLine(List, Name + ": " + Value);
}

void AddNoExpectHeader(TCurlHeaderList& List) { AppendLine(List, "Expect:"); }

}  // namespace orv
