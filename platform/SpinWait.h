#pragma once
// A short, bounded spin before a thread blocks. When what a thread waits for usually
// comes within microseconds (an answer over loopback, the next packet of a busy
// connection), catching it while still running saves the sleep and the wake-up, which
// cost more than the wait itself. The spin is bounded and only follows activity, so an
// idle thread never spins. It pays only when the thread that makes the thing ready
// has a core of its own: on machines with few cores there is no spin at all.

#include <chrono>
#include <cstdint>

namespace orv {

// True when this process may run on more than two processors.
bool SpinningPays();

// A pause that tells the processor this is a spin loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls Ready until it returns true or Bound has passed; true when Ready did. Returns
// false at once when spinning does not pay.
template <typename TReady>
bool SpinUntil(std::chrono::nanoseconds Bound, TReady&& Ready) {
  if (!SpinningPays()) return false;
  const auto Deadline = std::chrono::steady_clock::now() + Bound;
  for (uint32_t Round = 1;; ++Round) {
    if (Ready()) return true;
    // The clock is read only every few rounds: it costs more than a look.
    if (Round % 16 == 0 && std::chrono::steady_clock::now() >= Deadline) return false;
    CpuRelax();
  }
}

// Locks Mutex, trying for at most Bound first while it is held: for a lock whose holder
// leaves it within moments, so that the caller is not put to sleep and woken again.
template <typename TMutex>
void LockSpinning(TMutex& Mutex, std::chrono::nanoseconds Bound) {
  if (!SpinUntil(Bound, [&Mutex] { return Mutex.try_lock(); })) Mutex.lock();
}

}  // namespace orv
