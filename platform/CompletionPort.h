#pragma once
// An I/O completion port over epoll, for the Kroll network engine.
//
// A port is a queue of completion packets (bytes transferred, completion key,
// overlapped pointer, error code) that worker threads take with
// GetQueuedCompletion. Packets come from Post and from socket operations started on a
// socket associated with the port: StartReceive, StartSend and StartConnect queue
// exactly one packet per operation that they report as started (0 or kWsaIoPending),
// whether it finished at once or later; an operation that fails at once queues
// nothing. Closing an associated socket with CloseSocket ends every operation still
// pending on it with kErrorOperationAborted (995).
//
// A thread in GetQueuedCompletion that finds no packet waits on epoll itself and moves
// the bytes of pending operations, so a packet is usually made and taken on the same
// thread without a hand-off; other waiting threads take packets as they are queued.
// A thread that has just taken a packet looks for the next one for a moment (a bounded
// spin, platform/SpinWait.h) before it sleeps in epoll_wait, so a busy connection's
// next packet costs no wake-up; after a wait that found nothing it sleeps at once.
// When no thread has waited for a moment (every worker busy in a handler), the port's
// internal thread moves the bytes instead; handlers never run on it. A socket belongs to at most one port for its
// whole life, as on Windows: associating it a second time fails.
//
// Thread-safety: every function may be called from any thread. Operations on one
// socket complete in the order they were started, per direction.

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "platform/SocketErrors.h"

namespace orv {

// The identity of one operation or posted packet. The port hands the pointer back with
// the packet and never reads or writes through it, so any object's address may be
// posted as one.
struct TOverlapped {};

struct TCompletionPacket {
  uint32_t BytesTransferred = 0;
  uintptr_t CompletionKey = 0;
  TOverlapped* Overlapped = nullptr;
  // 0 for a successful packet; else why the operation failed, or why the wait ended
  // without a packet (kWaitTimeout).
  uint32_t ErrorCode = 0;
};

class TCompletionPort {
 public:
  // A new port; null when the system refuses one (LastSocketError tells why).
  static std::unique_ptr<TCompletionPort> Create();

  // Drops queued packets and stops watching the associated sockets; the sockets stay
  // open. No thread may be waiting on the port or using it any more.
  ~TCompletionPort();
  TCompletionPort(const TCompletionPort&) = delete;
  TCompletionPort& operator=(const TCompletionPort&) = delete;

  // Associates Socket with the port; its packets carry Key. Makes the socket
  // non-blocking. Returns 0, kErrorInvalidParameter when Socket is associated already
  // (with this port or another), or the socket error.
  uint32_t Associate(int Socket, uintptr_t Key);

  // Queues a packet as given (ErrorCode 0). False (LastSocketError kErrorInvalidHandle)
  // when the port is closing.
  bool Post(uint32_t BytesTransferred, uintptr_t Key, TOverlapped* Overlapped);

  // Takes the oldest packet, waiting at most TimeoutMs (kInfinite: no limit; from
  // platform/Event.h). True for a successful packet. False with Packet.Overlapped set:
  // the operation failed with Packet.ErrorCode. False with Packet.Overlapped null: no
  // packet (kWaitTimeout). Every
  // packet goes to exactly one caller. Sets LastSocketError on false.
  bool GetQueuedCompletion(TCompletionPacket& Packet, uint32_t TimeoutMs);

  // The port's internal state, shared with the sockets associated with it.
  class TCore;

 private:
  explicit TCompletionPort(std::shared_ptr<TCore> Core);
  std::shared_ptr<TCore> FCore;
};

// Operations on a socket associated with a port. Each returns 0 when the operation
// finished at once, kWsaIoPending when it goes on, both with its packet queued (now or
// later) on the socket's port, or a socket error with nothing queued (LastSocketError
// set as well). Buffers must stay valid until the packet has been taken.

// Receives at most Length bytes: the packet carries what one receive got; 0 bytes
// when the peer has closed its sending side.
uint32_t StartReceive(int Socket, void* Buffer, uint32_t Length, TOverlapped* Overlapped);

// Sends all Length bytes; the packet comes when the last byte is out, or with the
// error and the bytes sent before it.
uint32_t StartSend(int Socket, const void* Buffer, uint32_t Length, TOverlapped* Overlapped);

// Connects to Address; the packet's error code is the connect's outcome
// (kWsaeConnRefused, kWsaeTimedOut ...).
uint32_t StartConnect(int Socket, const sockaddr* Address, socklen_t AddressLength,
                      TOverlapped* Overlapped);

// Closes Socket. When it is associated, every pending operation first ends with
// kErrorOperationAborted (a write's packet carries the bytes sent before) and the
// association ends. Associated sockets must be closed through this, never close(2).
// Returns 0 or the socket error of close(2).
uint32_t CloseSocket(int Socket);

}  // namespace orv
