#pragma once
// A real SMTP server on loopback for tests: aiosmtpd (Debian's python3-aiosmtpd) run by
// tests/fakes/smtp_sink.py as a child process, killed with the object. It records each
// accepted message (envelope, headers, text body, attachments) for the test to read.

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace orv::test {

enum class TSmtpSecurity { Plain, StartTls, Smtps };

struct TSmtpSinkOptions {
  TSmtpSecurity Security = TSmtpSecurity::Plain;
  std::string CertFile, KeyFile;  // for StartTls and Smtps
  std::string User, Password;     // when User is set, a login with these is required
};

class TSmtpSink {
 public:
  // Starts the server and waits until it listens; raises when it cannot.
  explicit TSmtpSink(const TSmtpSinkOptions& Options = {});
  ~TSmtpSink();
  TSmtpSink(const TSmtpSink&) = delete;
  TSmtpSink& operator=(const TSmtpSink&) = delete;

  int Port() const { return FPort; }
  // The messages accepted so far, oldest first: objects with "mail_from", "rcpt_tos",
  // "subject", "from", "to", "body", "authenticated" and "attachments" (each "name",
  // "type" and "data" in Base64).
  std::vector<nlohmann::json> Messages() const;
  bool WaitForMessages(size_t Count, std::chrono::milliseconds Timeout = std::chrono::seconds(20)) const;

 private:
  // Runs the server on Port; whether it listens there (else it is gone again).
  bool Launch(const TSmtpSinkOptions& Options, int Port);
  TTempDir FOut;
  int FPort = 0;
  pid_t FPid = -1;
  int FOutput = -1;  // the server's standard output
};

}  // namespace orv::test
