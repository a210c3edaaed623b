#pragma once
// Helpers shared by the tests: temporary folders, free ports, files, and running the
// service binary as a child process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orv {
class TSQLiteModel;
class TSqliteConnection;
}  // namespace orv

namespace orv::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

 private:
  std::filesystem::path FPath;
};

std::string ReadTextFile(const std::string& Path);

// Permission bits (07777) of the file or folder at Path, or -1 when it is missing.
int FileMode(const std::string& Path);

// The process's umask set to Mask for one scope, so that file modes are checked under a
// known one.
class TUmaskScope {
 public:
  explicit TUmaskScope(mode_t Mask);
  ~TUmaskScope();
  TUmaskScope(const TUmaskScope&) = delete;
  TUmaskScope& operator=(const TUmaskScope&) = delete;

 private:
  mode_t FOld;
};

// The service's temporary folder ([inference] temp_directory) inside Base for one scope. A
// service worker run in a test program empties its temporary folder as it starts: the
// default one, shared by every test program of this user, may hold another's pages.
class TServiceTempScope {
 public:
  explicit TServiceTempScope(const std::filesystem::path& Base);
  ~TServiceTempScope();
  TServiceTempScope(const TServiceTempScope&) = delete;
  TServiceTempScope& operator=(const TServiceTempScope&) = delete;

 private:
  std::string FOld;
};

// The service log of one test in a file of its own (console echo off meanwhile); entries are
// read back without their "yyyy-mm-dd hh:nn:ss : " time stamps, the lines of a multi-line
// entry joined by LF.
class TLogCapture {
 public:
  TLogCapture();
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;
  std::string Text() const;
  std::vector<std::string> Lines() const;
  bool Has(const std::string& Line) const;
  size_t CountContaining(const std::string& Part) const;

 private:
  TTempDir FDir;
};
void WriteTextFile(const std::string& Path, const std::string& Text);

// A JSON object of Members distinct three-character keys, each with the value 0: eight
// bytes a member, so 130,999 members fill just under a megabyte. At most 238,328 members.
std::string JsonObjectOfShortKeys(size_t Members);

// A TCP port that no socket has bound right now on any IPv4 address, drawn at random above
// 1024 and outside the kernel's ephemeral range (client sockets, thousands at once in some
// tests, take theirs from there); never the same twice in one test program. Any thread may
// call it. Another program may still bind the port before the caller does: a user that binds
// it later (or has a process bind it) draws again through OnFreeTcpPort or
// StartServiceOnFreePort.
int FreeTcpPort();

// Calls Use with a port from FreeTcpPort until Use returns true (it could bind the port), a
// few times at most; returns the port of the last call.
int OnFreeTcpPort(const std::function<bool(int Port)>& Use);

class TServiceProcess;

// Starts the service through Start(Port), which writes Port into the configuration and
// returns the process it started, on a port from FreeTcpPort. While the service reports a
// port taken (another test program drew it too), the process is killed and Start runs
// again on a new port, a few times at most. Returns the process of the last start.
std::unique_ptr<TServiceProcess> StartServiceOnFreePort(
    const std::function<std::unique_ptr<TServiceProcess>(int Port)>& Start);

// An IPv4 address of this machine that is not loopback: a request sent to it arrives from
// a peer a server does not count as this machine. Empty when there is none.
std::string OwnOutsideAddress();

// Raises this process's soft limit on open files towards Wanted (as far as the hard limit
// allows; children started later inherit it); whether it is at least Wanted now.
bool RaiseOpenFileLimit(size_t Wanted);

// A listening TCP socket on 127.0.0.1 at a free port, closed with the object. A silent
// listener has a backlog of 0 whose one place is taken, so the kernel drops further SYNs
// and connects to it stay pending.
class TLoopbackListener {
 public:
  explicit TLoopbackListener(bool Silent = false);
  ~TLoopbackListener();
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;
  int Fd() const { return FSocket; }
  uint16_t Port = 0;

 private:
  int FSocket = -1;
  int FFiller = -1;
};

// A new TCP socket connected to Port on 127.0.0.1; -1 when the connect fails.
int ConnectLoopback(uint16_t Port);

// A connected loopback pair (no Nagle delay) whose server end echoes everything until the
// client closes. The client socket belongs to the user, who closes it before the object
// goes: the destructor waits for the echo to end.
struct TLoopbackEchoPair {
  TLoopbackEchoPair();
  ~TLoopbackEchoPair();
  int Client = -1;
  std::thread Echo;
};

// Polls Condition every 20 ms until it holds or Timeout passes; returns its last value.
bool WaitUntil(const std::function<bool()>& Condition,
               std::chrono::milliseconds Timeout = std::chrono::seconds(10));

// The service binary running as a child, with its standard input, output and error
// on pipes. Killed (SIGKILL) with the object if still running. Env entries ("NAME=value")
// replace inherited ones of the same name; TMPDIR is WorkingDir unless Env gives it. A
// sanitizer build's child writes its reports to a folder of the object (log_path added to
// the inherited ASAN/LSAN/UBSAN/TSAN options), and the object fails the running test with
// every report found there once the child has ended. Every other program a test starts
// writes its reports to a folder of the test program, read when the program ends.
class TServiceProcess {
 public:
  // Exe, when given, is a copy of the service binary to run instead (its folder is then
  // the one the service takes for its own).
  TServiceProcess(const std::string& WorkingDir, const std::vector<std::string>& Args = {},
                  const std::vector<std::string>& Env = {}, const std::string& Exe = "");
  ~TServiceProcess();
  void Signal(int Sig);
  void WriteStdin(const std::string& Text);
  void CloseStdin();
  // Waits for the process to end; returns the exit code, 128 + signal, or -1 on time-out.
  int Wait(std::chrono::milliseconds Timeout = std::chrono::seconds(30));
  bool Running();
  // Everything printed so far on standard output / error.
  std::string Output();
  std::string Errors();
  // Wakes on each piece of output, so it sees Text as soon as the child prints it.
  bool WaitForOutput(const std::string& Text, std::chrono::milliseconds Timeout = std::chrono::seconds(15));
  // Waits (up to Timeout) for the service to report its start, and says whether it could
  // not bind its HTTP or HTTPS port because another socket has it.
  bool ReportsPortTaken(std::chrono::milliseconds Timeout = std::chrono::seconds(60));
  // The sanitizer reports the child has written so far, one after the other.
  std::string SanitizerReports() const;
  // The child's process id, for what /proc tells about it.
  pid_t Pid() const { return FPid; }

 private:
  void Drain();
  // Reads the pipes until Seen holds, the child closes them or Timeout passes; Seen's last
  // value.
  bool WaitFor(const std::function<bool()>& Seen, std::chrono::milliseconds Timeout);
  TTempDir FReports;
  pid_t FPid = -1;
  int FIn = -1, FOut = -1, FErr = -1;
  int FExitCode = -1;
  bool FExited = false;
  std::string FOutText, FErrText;
};

// The service binary started and stopped, maybe more than once, in one folder that is
// also its ProgramData and whose configuration names Folder/service.log as the log. Killed
// with the object if still running.
class TServiceInFolder {
 public:
  explicit TServiceInFolder(std::filesystem::path Folder) : FFolder(std::move(Folder)) {}
  // Env: more environment entries ("NAME=value") for this run.
  void Start(std::vector<std::string> Env = {});
  // SIGTERM; the service must exit with 0 (the log is shown when it does not).
  void Stop();
  // SIGKILL, waited for.
  void Kill();
  // The running process, between Start and Stop or Kill.
  TServiceProcess& Process() { return *FProcess; }
  // The service log so far; also empties the echo pipe, so that the service never blocks
  // writing to it.
  std::string LogText();
  // How often Text appears in the service log from byte From on.
  size_t CountInLog(const std::string& Text, size_t From = 0);

 private:
  std::filesystem::path FFolder;
  std::unique_ptr<TServiceProcess> FProcess;
};

// What arrives on the socket Fd until it holds Needle, the peer ends it, or Wait passed.
std::string ReadUntil(int Fd, const std::string& Needle, std::chrono::milliseconds Wait);

// A connected store on File with Key, published as the process's data model; the
// publication owns it.
TSQLiteModel& PublishSqliteStore(const std::string& File, const std::string& Key);

// How another program holds a database file: as a reader inside an open read transaction
// (a shared lock: others still read, but no write of theirs can commit), or with BEGIN
// EXCLUSIVE (others can neither read nor write).
enum class THoldKind { Reader, Exclusive };

// Another program's hold on the SQLCipher database File (Key opens it), from construction
// until Release or the object goes. Release may be called from another thread than the
// one that made the object, once.
class TDatabaseHold {
 public:
  TDatabaseHold(const std::string& File, const std::string& Key, THoldKind Kind);
  ~TDatabaseHold();
  TDatabaseHold(const TDatabaseHold&) = delete;
  TDatabaseHold& operator=(const TDatabaseHold&) = delete;
  void Release();

 private:
  std::unique_ptr<TSqliteConnection> FHolder;
};

// A connected store in a folder of its own, published as the process's data model for the
// object's life (unpublished and freed by the destructor).
class TPublishedStore {
 public:
  TPublishedStore();
  ~TPublishedStore();
  TPublishedStore(const TPublishedStore&) = delete;
  TPublishedStore& operator=(const TPublishedStore&) = delete;

  TSQLiteModel& Store() { return *FStore; }

 private:
  TTempDir FDir;
  TSQLiteModel* FStore;
};

// Notifications on, without cooldown, with a mail tool that does nothing (/bin/true): every
// path that mails runs to its end and sends nothing.
void UseQuietNotifications();

// Waits, as the service's stop does, for every thread sending mail to end: a test that sends
// mail calls it before it ends, so that no such thread outlives the test's settings and
// folders, or the test program. False when one still runs after Timeout.
bool WaitForMailThreads(std::chrono::milliseconds Timeout = std::chrono::seconds(30));

}  // namespace orv::test
