#include "platform/SocketErrors.h"

#include <cerrno>
#include <cstring>

namespace orv {

namespace {

struct TErrnoCode {
  int Errno;
  uint32_t Code;
};

// The first entry for a code names the errno whose text the code carries; later
// entries for the same code are further errno values that mean the same to a caller.
constexpr TErrnoCode kErrnoCodes[] = {
    {ENOMEM, kErrorNotEnoughMemory},
    {ETIME, kWaitTimeout},
    {ECANCELED, kErrorOperationAborted},
    {EOWNERDEAD, kErrorAbandonedWait0},
    {EINTR, kWsaeIntr},
    {EBADF, kWsaeBadF},
    {EACCES, kWsaeAcces},
    {EPERM, kWsaeAcces},
    {EFAULT, kWsaeFault},
    {EINVAL, kWsaeInval},
    {EMFILE, kWsaeMFile},
    {ENFILE, kWsaeMFile},
    {EAGAIN, kWsaeWouldBlock},
    {EINPROGRESS, kWsaeInProgress},
    {EALREADY, kWsaeAlready},
    {ENOTSOCK, kWsaeNotSock},
    {EDESTADDRREQ, kWsaeDestAddrReq},
    {EMSGSIZE, kWsaeMsgSize},
    {EPROTOTYPE, kWsaeProtoType},
    {ENOPROTOOPT, kWsaeNoProtoOpt},
    {EPROTONOSUPPORT, kWsaeProtoNoSupport},
    {ESOCKTNOSUPPORT, kWsaeSocktNoSupport},
    {EOPNOTSUPP, kWsaeOpNotSupp},
    {EPFNOSUPPORT, kWsaePfNoSupport},
    {EAFNOSUPPORT, kWsaeAfNoSupport},
    {EADDRINUSE, kWsaeAddrInUse},
    {EADDRNOTAVAIL, kWsaeAddrNotAvail},
    {ENETDOWN, kWsaeNetDown},
    {ENETUNREACH, kWsaeNetUnreach},
    {ENETRESET, kWsaeNetReset},
    {ECONNABORTED, kWsaeConnAborted},
    {ECONNRESET, kWsaeConnReset},
    // Sending after the peer reset the connection: Winsock reports a reset.
    {EPIPE, kWsaeConnReset},
    {ENOBUFS, kWsaeNoBufs},
    {EISCONN, kWsaeIsConn},
    {ENOTCONN, kWsaeNotConn},
    {ESHUTDOWN, kWsaeShutdown},
    {ETOOMANYREFS, kWsaeTooManyRefs},
    {ETIMEDOUT, kWsaeTimedOut},
    {ECONNREFUSED, kWsaeConnRefused},
    {ELOOP, kWsaeLoop},
    {ENAMETOOLONG, kWsaeNameTooLong},
    {EHOSTDOWN, kWsaeHostDown},
    {EHOSTUNREACH, kWsaeHostUnreach},
};

// Codes the layer produces itself and no errno maps onto: only their texts come from
// the errno that means the same.
constexpr TErrnoCode kTextOnly[] = {
    {EINPROGRESS, kWsaIoPending}, {EINVAL, kErrorInvalidParameter}, {EBADF, kErrorInvalidHandle}};

std::string ErrnoText(int Errno) {
  char Buffer[256];
  // GNU strerror_r returns the text, which need not be in Buffer.
  return strerror_r(Errno, Buffer, sizeof Buffer);
}

thread_local uint32_t GLastSocketError = 0;

}  // namespace

uint32_t WinsockErrorFromErrno(int Errno) {
  if (Errno == 0) return kErrorSuccess;
  if (Errno == EWOULDBLOCK) return kWsaeWouldBlock;
  for (const TErrnoCode& Entry : kErrnoCodes) {
    if (Entry.Errno == Errno) return Entry.Code;
  }
  return kUnmappedErrnoBit | static_cast<uint32_t>(Errno);
}

std::string SocketErrorText(uint32_t Code) {
  if (Code == kErrorSuccess) return ErrnoText(0);
  for (const TErrnoCode& Entry : kErrnoCodes) {
    if (Entry.Code == Code) return ErrnoText(Entry.Errno);
  }
  for (const TErrnoCode& Entry : kTextOnly) {
    if (Entry.Code == Code) return ErrnoText(Entry.Errno);
  }
  if ((Code & kUnmappedErrnoBit) != 0 && (Code & ~kUnmappedErrnoBit) < 0x10000u) {
    return ErrnoText(static_cast<int>(Code & ~kUnmappedErrnoBit));
  }
  return "Unknown error " + std::to_string(Code);
}

uint32_t LastSocketError() { return GLastSocketError; }

void SetLastSocketError(uint32_t Code) { GLastSocketError = Code; }

uint32_t SetLastSocketErrorFromErrno() {
  const uint32_t Code = WinsockErrorFromErrno(errno);
  GLastSocketError = Code;
  return Code;
}

}  // namespace orv
