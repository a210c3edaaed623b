/*
 * Keeps the queued bytes as the first FSize bytes of one vector. Appends grow the vector to a
 * rounded capacity and copy at the back. Extraction copies from the front and moves the remainder
 * down with memmove, so each take costs time proportional to what stays queued.
 */
#include "kroll/iocpengine/DnDataQueue.h"

#include <cstring>

namespace orv {

namespace {

[[noreturn]] void AssertionFailure(int Line) {
  // Raises EAssertionFailed with the given line in its message.
  throw EAssertionFailed("Assertion failure (kroll/iocpengine/DnDataQueue, line " +
                         std::to_string(Line) + ")");
}

}  // namespace

TDnDataQueue::TDnDataQueue(int32_t InitialCapacity, int32_t Increment)
    : FCapacity(InitialCapacity), FIncrement(Increment > 0 ? Increment : 1) {
  FData.resize(static_cast<size_t>(InitialCapacity));
}

void TDnDataQueue::EnsureCapacity(int32_t NewSize) {
  if (FCapacity >= NewSize) return;
  // The value is rounded up to a multiple of the increment in 64 bits: NewSize 1000 with increment
  // 256 gives (3 + 1) * 256 = 1024.
  const int64_t Rounded = NewSize % FIncrement == 0
                              ? NewSize
                              : (static_cast<int64_t>(NewSize) / FIncrement + 1) * FIncrement;
  if (Rounded < NewSize || Rounded > INT32_MAX) AssertionFailure(89);
  FData.resize(static_cast<size_t>(Rounded));
  FCapacity = static_cast<int32_t>(Rounded);
}

void TDnDataQueue::SetSize(int32_t Value) {
  // Negative sizes and sizes above the capacity are rejected before FSize changes.
  if (Value > FCapacity || Value < 0) AssertionFailure(75);
  FSize = Value;
}

void TDnDataQueue::GrowFor(int32_t Count) {
  // The sum is taken in 64 bits so FSize + Count cannot wrap before the 2 GiB check.
  const int64_t Needed = static_cast<int64_t>(FSize) + Count;
  if (Needed > INT32_MAX) throw std::length_error("TDnDataQueue: more than 2 GiB queued");
  EnsureCapacity(static_cast<int32_t>(Needed));
}

void TDnDataQueue::Append(const void* Buffer, int32_t Count) {
  // A zero or negative count neither grows nor copies.
  if (Count <= 0) return;
  GrowFor(Count);
  std::memcpy(FData.data() + FSize, Buffer, static_cast<size_t>(Count));
  FSize += Count;
}

void TDnDataQueue::AppendString(const std::string& Bytes) {
  Append(Bytes.data(), static_cast<int32_t>(Bytes.size()));
}

void TDnDataQueue::AppendFromStream(std::istream& Stream, int32_t Count) {
  if (Count <= 0) return;
  GrowFor(Count);
  Stream.read(reinterpret_cast<char*>(FData.data() + FSize), Count);
  // The size grows by what the stream actually delivered, so a short stream queues fewer than
  // Count bytes although capacity grew for all of them.
  FSize += static_cast<int32_t>(Stream.gcount());
}

int32_t TDnDataQueue::Extract(void* Buffer, int32_t Count) {
  // Taken is clamped: a negative count takes 0, a count beyond the size takes everything. Size 10
  // with count 4 takes 4 and moves the other 6 to the front.
  const int32_t Taken = Count < FSize ? (Count > 0 ? Count : 0) : FSize;
  if (Taken == 0) return 0;
  if (Buffer != nullptr) std::memcpy(Buffer, FData.data(), static_cast<size_t>(Taken));
  std::memmove(FData.data(), FData.data() + Taken, static_cast<size_t>(FSize - Taken));
  FSize -= Taken;
  return Taken;
}

uint64_t TDnDataQueue::ReadLittleEndian(int32_t Count) {
  // Zeroed so missing high bytes read as 0. The loop starts at the highest byte, so bytes {0x34,
  // 0x12} with Count 2 give 0x1234.
  uint8_t Bytes[8] = {};
  Extract(Bytes, Count);
  uint64_t Value = 0;
  for (int32_t Index = Count - 1; Index >= 0; --Index) Value = (Value << 8) | Bytes[Index];
  return Value;
}

int32_t TDnDataQueue::ReadInteger() { return static_cast<int32_t>(ReadLittleEndian(4)); }
uint32_t TDnDataQueue::ReadCardinal() { return static_cast<uint32_t>(ReadLittleEndian(4)); }
int64_t TDnDataQueue::ReadInt64() { return static_cast<int64_t>(ReadLittleEndian(8)); }
uint8_t TDnDataQueue::ReadByte() { return static_cast<uint8_t>(ReadLittleEndian(1)); }
uint16_t TDnDataQueue::ReadWord() { return static_cast<uint16_t>(ReadLittleEndian(2)); }
char TDnDataQueue::ReadAnsiChar() { return static_cast<char>(ReadLittleEndian(1)); }

std::string TDnDataQueue::ReadBlock(int32_t BlockSize) {
  // The check comes before any copy, so a failure leaves the queue unchanged.
  if (FSize < BlockSize) throw std::runtime_error("!!!");
  std::string Block(reinterpret_cast<const char*>(FData.data()), static_cast<size_t>(BlockSize));
  Delete(BlockSize);
  return Block;
}

}  // namespace orv
