/*
 * Maps engine error codes to fixed texts.
 */
#include "kroll/iocpengine/DnConst.h"

namespace orv {

namespace {

// The array has kDnLastErrorCode + 1 = 18 entries and is indexed by the code itself, so the
// constants in DnConst.h must match these positions.
constexpr const char* kErrorTexts[kDnLastErrorCode + 1] = {
    "Win32 system error.",
    "Invalid parameter passed to function.",
    "Object is not active.",
    "Cannot get param array value.",
    "Cannot get NULL as value.",
    "Cannot parse urlencoded string.",
    "Cannot parse the cookie string.",
    "Object is active.",
    "Cannot parse the HTTP header.",
    "Cannot parse the time string.",
    "Cannot parse the HTTP data.",
    "Invalid configuration of object.",
    "Cannot set timeout twice to channel.",
    "Channel is closing. No operations permitted.",
    "Cannot remove from reactor opened channel.",
    "Internal error. Zero transfer was detected.",
    "This module requires at least NT4 system with SP6.",
    "OpenSSL error",
};

}  // namespace

std::string DnErrorText(int32_t Code) {
  // A negative code or one above 17 gets a built text, for example -1 gives "Unknown engine error
  // -1.".
  if (Code < 0 || Code > kDnLastErrorCode) {
    return "Unknown engine error " + std::to_string(Code) + ".";
  }
  return kErrorTexts[Code];
}

}  // namespace orv
