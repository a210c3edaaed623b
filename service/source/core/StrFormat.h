#pragma once
// printf-style formatting with type checking at run time, for the service's many
// "%s"/"%d" message texts. Arguments may be any integer, floating-point number,
// std::string, std::string_view, C string or pointer. A conversion that does not fit
// its argument, or a missing argument, raises EFormatError.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orv {

class EFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TFormatArg = std::variant<long long, unsigned long long, double, std::string_view, const void*>;

std::string FormatArgs(std::string_view Format, const std::vector<TFormatArg>& Args);

namespace detail {
template <class T>
TFormatArg ToFormatArg(const T& Value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return static_cast<long long>(Value);
  } else if constexpr (std::is_enum_v<D>) {
    return static_cast<long long>(Value);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<long long>(Value);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<unsigned long long>(Value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(Value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(Value);
  } else if constexpr (std::is_pointer_v<D>) {
    return static_cast<const void*>(Value);
  } else {
    static_assert(sizeof(D) == 0, "unsupported format argument");
  }
}
}  // namespace detail

template <class... A>
std::string Format(std::string_view Fmt, const A&... Args) {
  return FormatArgs(Fmt, {detail::ToFormatArg(Args)...});
}

}  // namespace orv
