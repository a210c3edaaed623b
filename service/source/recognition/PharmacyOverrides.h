#pragma once
// The pharmacy's own override rules applied to recognition results.

namespace orv {

// [pharmacy_overrides] enabled (thread-safe).
bool PharmacyOverridesEnabled();
void SetPharmacyOverridesEnabled(bool Enabled);

}  // namespace orv
