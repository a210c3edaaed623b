#pragma once
// A process-wide reference to an object that the service worker publishes once it is made
// and clears before freeing it. A reader gets a shared reference that keeps the object
// alive while it is used, so a request racing the shutdown never touches a freed object.
// Thread-safe.

#include <memory>
#include <mutex>
#include <utility>

namespace orv {

template <class T>
class TPublished {
 public:
  // Replaces the reference. The object it held is released after the lock: the last
  // reference may free it, and freeing can wait for threads that read this reference.
  void Set(std::shared_ptr<T> Object) {
    {
      std::lock_guard Guard(FLock);
      FObject.swap(Object);
    }
  }

  void Clear() { Set(nullptr); }

  std::shared_ptr<T> Get() const {
    std::lock_guard Guard(FLock);
    return FObject;
  }

 private:
  mutable std::mutex FLock;
  std::shared_ptr<T> FObject;
};

}  // namespace orv
