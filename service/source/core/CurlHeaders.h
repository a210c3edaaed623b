#pragma once
// The header list of an outgoing libcurl request, built so that no name or value can add
// header lines of its own. Safe on any thread.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace orv {

// A libcurl header list that frees itself; empty (nullptr) until the first header.
using TCurlHeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
inline TCurlHeaderList EmptyCurlHeaderList() { return {nullptr, &curl_slist_free_all}; }

// Whether Text holds a carriage return or a line feed.
bool HasLineBreak(std::string_view Text);

// Appends "Name: Value". Raises std::runtime_error "Invalid HTTP header: <Name>" for an
// empty name, a name with a colon or a line break, or a value with a line break, and
// "Out of memory building HTTP headers" when libcurl cannot grow the list.
void AddCurlHeader(TCurlHeaderList& List, const std::string& Name, const std::string& Value);

// Appends an empty "Expect:", so a body goes out without a 100-continue round trip first.
void AddNoExpectHeader(TCurlHeaderList& List);

}  // namespace orv
