#include "recognition/PharmacyOverrides.h"

#include <atomic>

namespace orv {

namespace {
std::atomic<bool> GEnabled{true};
}  // namespace

bool PharmacyOverridesEnabled() { return GEnabled.load(); }
void SetPharmacyOverridesEnabled(bool Enabled) { GEnabled.store(Enabled); }

}  // namespace orv
