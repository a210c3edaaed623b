#pragma once
// Owns one file descriptor and closes it when it goes; -1 holds none.

#include <unistd.h>

namespace orv {

class TUniqueFd {
 public:
  explicit TUniqueFd(int Fd) : FFd(Fd) {}
  ~TUniqueFd() {
    if (FFd >= 0) close(FFd);
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return FFd; }
  // Hands the descriptor over; it is no longer closed here.
  int Release() {
    const int Fd = FFd;
    FFd = -1;
    return Fd;
  }

 private:
  int FFd;
};

}  // namespace orv
