#pragma once
// Winsock-style error codes for the network engine. The engine and its users compare
// socket errors with the Windows numbers (10053 aborted, 10054 reset, 10060 timed out,
// 10061 refused, 995 operation aborted, 997 pending ...); this unit maps Linux errno
// values onto them and gives every code a text of its own: the strerror text of the
// errno it stands for. All functions are thread-safe.

#include <cstdint>
#include <string>

namespace orv {

// Win32 codes the completion-port layer itself produces.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidHandle = 6;  // posting to a closed port
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;  // e.g. a second association
inline constexpr uint32_t kWaitTimeout = 258;           // no packet within the time-out
inline constexpr uint32_t kErrorAbandonedWait0 = 735;   // the port was closed while waiting
inline constexpr uint32_t kErrorOperationAborted =
    995;                                        // the socket was closed under the operation
inline constexpr uint32_t kWsaIoPending = 997;  // started; its packet comes later

// Winsock codes (WSAE...).
inline constexpr uint32_t kWsaeIntr = 10004;
inline constexpr uint32_t kWsaeBadF = 10009;
inline constexpr uint32_t kWsaeAcces = 10013;
inline constexpr uint32_t kWsaeFault = 10014;
inline constexpr uint32_t kWsaeInval = 10022;
inline constexpr uint32_t kWsaeMFile = 10024;
inline constexpr uint32_t kWsaeWouldBlock = 10035;
inline constexpr uint32_t kWsaeInProgress = 10036;
inline constexpr uint32_t kWsaeAlready = 10037;
inline constexpr uint32_t kWsaeNotSock = 10038;
inline constexpr uint32_t kWsaeDestAddrReq = 10039;
inline constexpr uint32_t kWsaeMsgSize = 10040;
inline constexpr uint32_t kWsaeProtoType = 10041;
inline constexpr uint32_t kWsaeNoProtoOpt = 10042;
inline constexpr uint32_t kWsaeProtoNoSupport = 10043;
inline constexpr uint32_t kWsaeSocktNoSupport = 10044;
inline constexpr uint32_t kWsaeOpNotSupp = 10045;
inline constexpr uint32_t kWsaePfNoSupport = 10046;
inline constexpr uint32_t kWsaeAfNoSupport = 10047;
inline constexpr uint32_t kWsaeAddrInUse = 10048;
inline constexpr uint32_t kWsaeAddrNotAvail = 10049;
inline constexpr uint32_t kWsaeNetDown = 10050;
inline constexpr uint32_t kWsaeNetUnreach = 10051;
inline constexpr uint32_t kWsaeNetReset = 10052;
inline constexpr uint32_t kWsaeConnAborted = 10053;
inline constexpr uint32_t kWsaeConnReset = 10054;
inline constexpr uint32_t kWsaeNoBufs = 10055;
inline constexpr uint32_t kWsaeIsConn = 10056;
inline constexpr uint32_t kWsaeNotConn = 10057;
inline constexpr uint32_t kWsaeShutdown = 10058;
inline constexpr uint32_t kWsaeTooManyRefs = 10059;
inline constexpr uint32_t kWsaeTimedOut = 10060;
inline constexpr uint32_t kWsaeConnRefused = 10061;
inline constexpr uint32_t kWsaeLoop = 10062;
inline constexpr uint32_t kWsaeNameTooLong = 10063;
inline constexpr uint32_t kWsaeHostDown = 10064;
inline constexpr uint32_t kWsaeHostUnreach = 10065;

// An errno with no Windows counterpart keeps its value under the application bit of
// Win32 codes (bit 29), so it never collides with a real Windows or Winsock code.
inline constexpr uint32_t kUnmappedErrnoBit = 0x20000000u;

// The Windows code for Errno (0 for 0).
uint32_t WinsockErrorFromErrno(int Errno);

// The text of Code: strerror of the errno the code stands for; "Unknown error <n>" for
// a code this unit does not know.
std::string SocketErrorText(uint32_t Code);

// The calling thread's last socket error (WSAGetLastError). Every failing call of the
// completion-port layer sets it to the code it returns.
uint32_t LastSocketError();
void SetLastSocketError(uint32_t Code);
// Maps errno (read at the call) and stores it as the last socket error; returns it.
uint32_t SetLastSocketErrorFromErrno();

}  // namespace orv
