/*
 * Tests TDnDataQueue, a byte buffer that is appended at the back and read from the front. It
 * covers growth by a fixed step, Extract, Delete and ReadBlock, little-endian typed reads that may
 * run short, size probes that take nothing, writing straight into Memory then declaring it with
 * SetSize, appending from a stream, and locking with std::lock_guard from two threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "kroll/iocpengine/DnDataQueue.h"

namespace orv {

namespace {

// Each value is narrowed to a char, so bytes such as 0x80 and 0xFF can be placed in the queue.
std::string Bytes(std::initializer_list<int> Values) {
  std::string Text;
  for (int Value : Values) Text.push_back(static_cast<char>(Value));
  return Text;
}

std::string Contents(const TDnDataQueue& Queue) {
  // The unread data always starts at Memory(), so the first Size() bytes are the queue contents.
  return std::string(reinterpret_cast<const char*>(Queue.Memory()), Queue.Size());
}

}  // namespace

TEST(DnDataQueue, GrowsInFixedStepsNeverByDoubling) {
  TDnDataQueue Queue(8192, 8192);
  EXPECT_EQ(Queue.Capacity(), 8192);
  Queue.AppendString(std::string(8192, 'a'));
  EXPECT_EQ(Queue.Capacity(), 8192);
  Queue.AppendString("b");
  EXPECT_EQ(Queue.Size(), 8193);
  EXPECT_EQ(Queue.Capacity(), 16384);
  Queue.EnsureCapacity(16384);
  EXPECT_EQ(Queue.Capacity(), 16384);
  Queue.EnsureCapacity(16385);
  EXPECT_EQ(Queue.Capacity(), 24576);
  // Capacity grows to the next multiple of the 8192 step. 8193 + 30000 = 38193 bytes needs 40960
  // (5 × 8192), not the 49152 that doubling 24576 would give.
  Queue.AppendString(std::string(30000, 'c'));
  EXPECT_EQ(Queue.Capacity(), 40960);
  // Taking bytes never shrinks the allocation.
  Queue.Clear();
  EXPECT_EQ(Queue.Capacity(), 40960);
  EXPECT_EQ(Queue.Size(), 0);
}

TEST(DnDataQueue, ExtractTakesFromTheFrontAndKeepsTheRestAtTheStart) {
  TDnDataQueue Queue(4, 4);
  Queue.AppendString("abcdef");
  char Buffer[8] = {};
  // Extract copies min(asked, Size) bytes from the front and moves the rest to the start, so
  // asking for 100 with 4 queued returns 4.
  EXPECT_EQ(Queue.Extract(Buffer, 0), 0);
  EXPECT_EQ(Queue.Size(), 6);
  EXPECT_EQ(Queue.Extract(Buffer, 2), 2);
  EXPECT_EQ(std::string(Buffer, 2), "ab");
  EXPECT_EQ(Contents(Queue), "cdef");
  EXPECT_EQ(Queue.Extract(Buffer, 100), 4);
  EXPECT_EQ(std::string(Buffer, 4), "cdef");
  EXPECT_EQ(Queue.Size(), 0);
}

TEST(DnDataQueue, DeleteOfMoreThanIsQueuedEmptiesTheQueue) {
  TDnDataQueue Queue(16, 16);
  Queue.AppendString("xyz");
  // Delete returns the number of bytes actually removed; that is 3 here, and 0 once the queue is
  // empty.
  EXPECT_EQ(Queue.Delete(10), 3);
  EXPECT_EQ(Queue.Size(), 0);
  EXPECT_EQ(Queue.Delete(1), 0);
}

// Unlike the typed reads, ReadBlock throws when fewer bytes are queued than asked for, and it
// takes nothing. Once 12 bytes are queued it takes exactly 10.
TEST(DnDataQueue, ReadBlockNeedsTheWholeBlock) {
  TDnDataQueue Queue(16, 16);
  Queue.AppendString("123456789");
  try {
    Queue.ReadBlock(10);
    FAIL() << "short block read";
  } catch (const std::runtime_error& Error) {
    EXPECT_STREQ(Error.what(), "!!!");
  }
  EXPECT_EQ(Contents(Queue), "123456789");
  Queue.AppendString("0AB");
  EXPECT_EQ(Queue.ReadBlock(10), "1234567890");
  EXPECT_EQ(Contents(Queue), "AB");
}

TEST(DnDataQueue, TypedReadsAreLittleEndian) {
  TDnDataQueue Queue(4, 4);
  Queue.AppendString(Bytes({0x01, 0x00, 0x00, 0x80}));
  Queue.AppendString(Bytes({0x01, 0x00, 0x00, 0x80}));
  // Read as a signed 32-bit value the bytes make 0x80000001, which is -2147483647; read as
  // unsigned they make 2147483649.
  EXPECT_EQ(Queue.ReadInteger(), -2147483647);
  EXPECT_EQ(Queue.ReadCardinal(), 2147483649u);
  Queue.AppendString(Bytes({0x34, 0x12, 0xFE, 0x41, 0x42}));
  Queue.AppendString(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(Queue.ReadWord(), 0x1234);
  EXPECT_EQ(Queue.ReadByte(), 0xFE);
  EXPECT_EQ(Queue.ReadAnsiChar(), 'A');
  // Of the 13 bytes queued, the word, byte and char took 2 + 1 + 1, leaving 9.
  EXPECT_EQ(Queue.Size(), 9);
  EXPECT_EQ(Queue.ReadAnsiChar(), 'B');
  EXPECT_EQ(Queue.ReadInt64(), INT64_MAX);
  EXPECT_EQ(Queue.Size(), 0);
}

TEST(DnDataQueue, ATypedReadShortOfBytesTakesWhatIsThere) {
  TDnDataQueue Queue(4, 4);
  Queue.AppendString(Bytes({0x05, 0x01}));
  // With only two bytes queued, ReadInteger builds its value from those two (0x0105), empties the
  // queue and does not throw.
  EXPECT_EQ(Queue.ReadInteger(), 0x0105);
  EXPECT_EQ(Queue.Size(), 0);
}

// Each Is* probe compares Size() with the width of its type: 3 bytes are enough for a byte but not
// for a 4-byte integer, and 4 are not enough for an int64.
TEST(DnDataQueue, SizeTestsLookWithoutTaking) {
  TDnDataQueue Queue(8, 8);
  EXPECT_FALSE(Queue.IsByte());
  Queue.AppendString("abc");
  EXPECT_TRUE(Queue.IsByte());
  EXPECT_TRUE(Queue.IsAnsiChar());
  EXPECT_FALSE(Queue.IsInteger());
  Queue.AppendString("d");
  EXPECT_TRUE(Queue.IsInteger());
  EXPECT_FALSE(Queue.IsInt64());
  EXPECT_EQ(Queue.Size(), 4);
}

// Memory() may be written up to Capacity(), and SetSize then declares how much of it is data. A
// size above capacity raises EAssertionFailed and leaves the size as it was.
TEST(DnDataQueue, SetSizeDeclaresBytesWrittenInPlaceUpToTheCapacity) {
  TDnDataQueue Queue(8, 8);
  Queue.EnsureCapacity(12);
  std::memcpy(Queue.Memory(), "direct", 6);
  Queue.SetSize(6);
  EXPECT_EQ(Contents(Queue), "direct");
  try {
    Queue.SetSize(Queue.Capacity() + 1);
    FAIL() << "size above capacity accepted";
  } catch (const EAssertionFailed& Error) {
    EXPECT_STREQ(Error.what(), "Assertion failure (kroll/iocpengine/DnDataQueue, line 75)");
  }
  EXPECT_EQ(Queue.Size(), 6);
}

TEST(DnDataQueue, AppendFromStreamReadsFromTheCurrentPosition) {
  TDnDataQueue Queue(4, 4);
  std::istringstream Stream("skip-payload");
  // After seekg(5), AppendFromStream takes 7 bytes starting from that position.
  Stream.seekg(5);
  Queue.AppendString(">");
  Queue.AppendFromStream(Stream, 7);
  EXPECT_EQ(Contents(Queue), ">payload");
}

TEST(DnDataQueue, LockBracketsUseFromSeveralThreads) {
  TDnDataQueue Queue(64, 64);
  std::thread Writer([&] {
    for (int Index = 0; Index < 1000; ++Index) {
      // The queue is BasicLockable, so std::lock_guard can bracket each append here and each drain
      // below.
      std::lock_guard Lock(Queue);
      Queue.AppendString("ab");
    }
  });
  int Taken = 0;
  while (Taken < 2000) {
    std::lock_guard Lock(Queue);
    // The reader drains whatever is queued under the same lock until all 1000 × 2 bytes have been
    // counted.
    Taken += Queue.Delete(Queue.Size());
  }
  Writer.join();
  EXPECT_EQ(Taken, 2000);
}

}  // namespace orv
