/*
 * Checks the translation of POSIX errno values into the Winsock-style codes the rest of the
 * program compares, the text shown for each code, and the per-thread last-error slot. An errno
 * with no counterpart is kept inside the code with kUnmappedErrnoBit set, so its own text can
 * still be recovered.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/SocketErrors.h"

namespace orv {

// Zero stays zero. EPIPE shares ECONNRESET's code, and EAGAIN and EWOULDBLOCK map to the same
// would-block code.
TEST(SocketErrors, MapsErrnoToTheWinsockCodesTheEngineCompares) {
  struct TCase {
    int Errno;
    uint32_t Code;
  };
  const TCase Cases[] = {
      {0, 0},
      {ECONNABORTED, kWsaeConnAborted},
      {ECONNRESET, kWsaeConnReset},
      {EPIPE, kWsaeConnReset},
      {ETIMEDOUT, kWsaeTimedOut},
      {ECONNREFUSED, kWsaeConnRefused},
      {EAGAIN, kWsaeWouldBlock},
      {EWOULDBLOCK, kWsaeWouldBlock},
      {EINPROGRESS, kWsaeInProgress},
      {ENOTCONN, kWsaeNotConn},
      {EADDRINUSE, kWsaeAddrInUse},
      {EHOSTUNREACH, kWsaeHostUnreach},
      {ENETUNREACH, kWsaeNetUnreach},
      {ENOTSOCK, kWsaeNotSock},
      {ECANCELED, kErrorOperationAborted},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(WinsockErrorFromErrno(Case.Errno), Case.Code) << "errno " << Case.Errno;
  }
}

// Each code's text is strerror of the errno it came from. The set then proves that the twelve
// listed codes give twelve distinct texts.
TEST(SocketErrors, EachCodeCarriesTheTextOfItsOwnErrno) {
  EXPECT_EQ(SocketErrorText(kWsaeConnReset), std::strerror(ECONNRESET));
  EXPECT_EQ(SocketErrorText(kWsaeConnRefused), std::strerror(ECONNREFUSED));
  EXPECT_EQ(SocketErrorText(kWsaeTimedOut), std::strerror(ETIMEDOUT));
  EXPECT_EQ(SocketErrorText(kWsaeConnAborted), std::strerror(ECONNABORTED));
  EXPECT_EQ(SocketErrorText(kErrorOperationAborted), std::strerror(ECANCELED));
  EXPECT_EQ(SocketErrorText(kErrorInvalidParameter), std::strerror(EINVAL));

  std::set<std::string> Texts;
  const uint32_t Codes[] = {kWsaeWouldBlock,  kWsaeInProgress, kWsaeNotSock,
                            kWsaeConnAborted, kWsaeConnReset,  kWsaeNotConn,
                            kWsaeShutdown,    kWsaeTimedOut,   kWsaeConnRefused,
                            kWsaeHostUnreach, kWsaeAddrInUse,  kErrorOperationAborted};
  for (uint32_t Code : Codes) Texts.insert(SocketErrorText(Code));
  EXPECT_EQ(Texts.size(), std::size(Codes)) << "two codes share one text";
}

TEST(SocketErrors, AnErrnoWithoutCounterpartKeepsItsValueAndText) {
  const uint32_t Code = WinsockErrorFromErrno(ENOENT);
  EXPECT_EQ(Code, kUnmappedErrnoBit | ENOENT);
  EXPECT_EQ(SocketErrorText(Code), std::strerror(ENOENT));
  // A bare number that is no known code falls back to the generic strerror-style text.
  EXPECT_EQ(SocketErrorText(12345), "Unknown error 12345");
}

// A fresh thread reads 0, so each thread starts clear and cannot see another thread's error.
// SetLastSocketErrorFromErrno both stores and returns the mapped code.
TEST(SocketErrors, LastErrorBelongsToTheCallingThread) {
  SetLastSocketError(kWsaeConnReset);
  uint32_t Other = 1;
  std::thread([&] { Other = LastSocketError(); }).join();
  EXPECT_EQ(Other, 0u);
  EXPECT_EQ(LastSocketError(), kWsaeConnReset);
  errno = ECONNREFUSED;
  EXPECT_EQ(SetLastSocketErrorFromErrno(), kWsaeConnRefused);
  EXPECT_EQ(LastSocketError(), kWsaeConnRefused);
}

}  // namespace orv
