#include "platform/SpinWait.h"

#include <thread>

namespace orv {

bool SpinningPays() {
  static const bool Pays = std::thread::hardware_concurrency() > 2;
  return Pays;
}

}  // namespace orv
