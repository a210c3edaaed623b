#include "platform/FatalSignals.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace orv {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Enough for backtrace and the writes even when the fault was a stack overflow.
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr int kMaxFrames = 64;

std::atomic<int> GReportFd{-1};
std::atomic<bool> GInHandler{false};

void WriteText(int Fd, const char* Text) {
  size_t Left = std::strlen(Text);
  while (Left > 0) {
    const ssize_t Written = write(Fd, Text, Left);
    if (Written <= 0) return;
    Text += Written;
    Left -= static_cast<size_t>(Written);
  }
}

void WriteNumber(int Fd, unsigned long long Value) {
  char Digits[24];
  char* End = Digits + sizeof Digits - 1;
  *End = '\0';
  char* Next = End;
  do {
    *--Next = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value > 0);
  WriteText(Fd, Next);
}

const char* SignalName(int Sig) {
  switch (Sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void OnFatalSignal(int Sig, siginfo_t*, void*) {
  const int Fd = GReportFd.load();
  // A second fault (in another thread, or in here) only ends the process.
  if (Fd >= 0 && !GInHandler.exchange(true)) {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    WriteText(Fd, kCrashReportSeparator.data());
    WriteText(Fd, "\nTime (UTC):  ");
    WriteNumber(Fd, static_cast<unsigned long long>(Now.tv_sec));
    WriteText(Fd, " seconds since 1970\nClass:       fatal signal\nMessage:     ");
    WriteText(Fd, SignalName(Sig));
    WriteText(Fd, " (signal ");
    WriteNumber(Fd, static_cast<unsigned long long>(Sig));
    WriteText(Fd, ")\nDetected by: system exception handler\nThread id:   ");
    WriteNumber(Fd, static_cast<unsigned long long>(syscall(SYS_gettid)));
    WriteText(Fd, "\nBacktrace:\n");
    WriteBacktrace(Fd);
    WriteText(Fd, "\n");
    fsync(Fd);
  }
  struct sigaction Default {};
  Default.sa_handler = SIG_DFL;
  sigemptyset(&Default.sa_mask);
  sigaction(Sig, &Default, nullptr);
  // Delivered when the handler returns (the signal is blocked meanwhile); a hardware
  // fault would also recur on return and now take the default action.
  raise(Sig);
}

}  // namespace

void WriteBacktrace(int Fd) {
  void* Frames[kMaxFrames];
  const int Count = backtrace(Frames, kMaxFrames);
  backtrace_symbols_fd(Frames, Count, Fd);
}

void InstallFatalSignalHandlers(int ReportFd) {
  // The first backtrace loads the unwinder; later ones in the handler then allocate nothing.
  void* Frames[4];
  backtrace(Frames, 4);
  GReportFd.store(ReportFd);
  static thread_local TAltSignalStack MainStack;
  struct sigaction Action {};
  Action.sa_sigaction = OnFatalSignal;
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&Action.sa_mask);
  for (const int Sig : kFatalSignals) sigaction(Sig, &Action, nullptr);
}

TAltSignalStack::TAltSignalStack() {
  stack_t Current{};
  if (sigaltstack(nullptr, &Current) != 0 || !(Current.ss_flags & SS_DISABLE)) return;
  void* Memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Memory == MAP_FAILED) return;
  stack_t Stack{};
  Stack.ss_sp = Memory;
  Stack.ss_size = kAltStackBytes;
  if (sigaltstack(&Stack, nullptr) != 0) {
    munmap(Memory, kAltStackBytes);
    return;
  }
  FStack = Memory;
}

TAltSignalStack::~TAltSignalStack() {
  if (!FStack) return;
  stack_t Off{};
  Off.ss_flags = SS_DISABLE;
  sigaltstack(&Off, nullptr);
  munmap(FStack, kAltStackBytes);
}

}  // namespace orv
