#pragma once
// The network engine's error texts, indexed by the error code that EDnException
// carries (DnRtl.h).

#include <cstdint>
#include <string>

namespace orv {

inline constexpr int32_t kDnErrWin32Error = 0;
inline constexpr int32_t kDnErrInvalidParameter = 1;
inline constexpr int32_t kDnErrObjectNotActive = 2;
inline constexpr int32_t kDnErrObjectActive = 7;
inline constexpr int32_t kDnErrInvalidConfig = 11;
inline constexpr int32_t kDnErrTimeoutTwice = 12;
inline constexpr int32_t kDnErrChannelClosing = 13;
inline constexpr int32_t kDnErrRemoveOpenChannel = 14;
inline constexpr int32_t kDnErrZeroTransfer = 15;
inline constexpr int32_t kDnErrOldPlatform = 16;
inline constexpr int32_t kDnErrOpenSsl = 17;
inline constexpr int32_t kDnLastErrorCode = 17;

// The table's text for Code; for a code outside 0..17, "Unknown engine error <code>.".
std::string DnErrorText(int32_t Code);

}  // namespace orv
