#pragma once
// The engine's growable first-in first-out byte queue: appended at the back, taken from
// the front. The queued bytes always sit at the start of one allocation, which grows in
// fixed increments (never by doubling) and never shrinks.
//
// Not thread-safe by itself: no operation locks. A user that shares a queue between
// threads brackets each use with Lock/Unlock (or std::lock_guard on the queue).

#include <cstdint>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv {

// A broken internal condition of the queue, reported as Delphi's assertion failures
// were: "Assertion failure (<unit>, line <n>)".
class EAssertionFailed : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class TDnDataQueue {
 public:
  // Allocates InitialCapacity bytes; the allocation grows in multiples of Increment
  // (which must be above 0). Raises std::bad_alloc when no memory can be had.
  TDnDataQueue(int32_t InitialCapacity, int32_t Increment);
  TDnDataQueue(const TDnDataQueue&) = delete;
  TDnDataQueue& operator=(const TDnDataQueue&) = delete;

  void Lock() { FGuard.lock(); }
  void Unlock() { FGuard.unlock(); }
  void lock() { FGuard.lock(); }
  void unlock() { FGuard.unlock(); }

  int32_t Size() const { return FSize; }
  int32_t Capacity() const { return FCapacity; }
  // The allocation; the first Size bytes are queued, oldest first.
  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }

  // Makes Capacity at least NewSize, rounded up to a multiple of the increment.
  void EnsureCapacity(int32_t NewSize);
  // Declares the first Value bytes of Memory queued (after writing there directly, or
  // to drop bytes from the back). A Value above Capacity raises EAssertionFailed.
  void SetSize(int32_t Value);

  void Append(const void* Buffer, int32_t Count);
  void AppendString(const std::string& Bytes);
  // Reads Count bytes from Stream's position straight into the back; the caller makes
  // sure they are there.
  void AppendFromStream(std::istream& Stream, int32_t Count);

  // Takes min(Count, Size) bytes from the front, copied to Buffer unless it is null;
  // returns how many.
  int32_t Extract(void* Buffer, int32_t Count);
  int32_t Delete(int32_t Count) { return Extract(nullptr, Count); }
  void Clear() { Delete(FSize); }

  bool IsInteger() const { return FSize >= 4; }
  bool IsInt64() const { return FSize >= 8; }
  bool IsByte() const { return FSize >= 1; }
  bool IsAnsiChar() const { return FSize >= 1; }

  // Little-endian reads from the front. With fewer bytes queued than a read needs, it
  // takes what is there and the missing high bytes read as 0.
  int32_t ReadInteger();
  uint32_t ReadCardinal();
  int64_t ReadInt64();
  uint8_t ReadByte();
  uint16_t ReadWord();
  char ReadAnsiChar();

  // The first BlockSize bytes, removed. Raises std::runtime_error "!!!" and changes
  // nothing when fewer are queued.
  std::string ReadBlock(int32_t BlockSize);

 private:
  uint64_t ReadLittleEndian(int32_t Count);
  // Makes room for Count more bytes; raises std::length_error past 2 GiB in all.
  void GrowFor(int32_t Count);

  int32_t FSize = 0;
  int32_t FCapacity = 0;
  int32_t FIncrement;
  std::vector<uint8_t> FData;
  std::recursive_mutex FGuard;
};

}  // namespace orv
