#pragma once
// A process-wide settings record: read as a copy, replaced whole, or changed in place with
// the lock held across read, change and write, so that two writers changing different
// fields of one record at once both keep their change. Thread-safe.

#include <functional>
#include <mutex>

namespace orv {

template <class T>
class TSettingsRecord {
 public:
  T Get() const {
    std::lock_guard Guard(FLock);
    return FValue;
  }

  void Set(const T& Value) {
    std::lock_guard Guard(FLock);
    FValue = Value;
  }

  // Change must not call back into this record.
  void Update(const std::function<void(T&)>& Change) {
    std::lock_guard Guard(FLock);
    Change(FValue);
  }

 private:
  mutable std::mutex FLock;
  T FValue{};
};

}  // namespace orv
