// The mail tool against a real SMTP server on loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/MiscUtils.h"
#include "fakes/SmtpSink.h"
#include "fakes/TestCertificates.h"
#include "platform/ProcessRunner.h"

namespace orv {
namespace {

using test::SharedTestCertificates;
using test::TSmtpSecurity;
using test::TSmtpSink;
using test::TSmtpSinkOptions;

// The tool runs as a separate process built into the binary directory, so these tests see only its
// exit code, its error output and what the sink received.
const std::string kTool = std::string(ORVANTA_BINARY_DIR) + "/orvanta-mailsend";

class OrvantaMailsend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The body has CR LF line ends and two non-ASCII bytes, and the sink's copy must match it byte
    // for byte.
    test::WriteTextFile(FDir.File("body.txt"), "Line one\r\nLine two with \xC3\xA9\r\n-- Orvanta");
    // Every byte value from 0 to 255 followed by 3000 'x' makes 3256 bytes, which base64 turns
    // into 4344 characters over many encoded lines.
    for (int Value = 0; Value < 256; ++Value) FAttachment += static_cast<char>(Value);
    FAttachment += std::string(3000, 'x');
    test::WriteTextFile(FDir.File("fax.bin"), FAttachment);
  }

  // Builds the command line as global options followed by the "auth", "body" and "attach"
  // sections, each with its own options. Index 4 holds the value after -smtp, which a later test
  // overwrites.
  std::vector<std::string> Args(int Port, bool Ssl, const std::string& User, bool Attach) {
    std::vector<std::string> Result{kTool, "-sub", "[Orvanta] Uplink failed for document D-1", "-smtp",
                                    "127.0.0.1", "-port", std::to_string(Port)};
    // -ssl is passed only in the SMTPS cases; the STARTTLS cases run without it.
    if (Ssl) Result.push_back("-ssl");
    Result.insert(Result.end(), {"-fname", "Orvanta Fax", "-f", "fax@example.test", "-t",
                                 "ops@example.test, desk@example.test"});
    // Only the user name goes on the command line. Run hands the password over in SMTP_USER_PASS.
    if (!User.empty()) Result.insert(Result.end(), {"auth", "-user", User});
    Result.insert(Result.end(), {"body", "-file", FDir.File("body.txt")});
    if (Attach) {
      Result.insert(Result.end(), {"attach", "-file", FDir.File("fax.bin"), "-mime-type", "image/tiff",
                                   "-name", "fax_D-1.tif"});
    }
    return Result;
  }

  TProcessResult Run(const std::vector<std::string>& Arguments, const std::string& Password,
                     const std::string& CaFile) {
    TProcessOptions Options;
    Options.Args = Arguments;
    // ORVANTA_CA_FILE points the tool at the test root certificate. Callers pass an empty value
    // where no TLS is involved.
    Options.ExtraEnv = {{"SMTP_USER_PASS", Password}, {"ORVANTA_CA_FILE", CaFile}};
    // 60 s bounds a hung tool, so a failing case ends instead of blocking the whole test.
    Options.TimeoutMs = 60000;
    return RunProcess(Options);
  }

  test::TTempDir FDir;
  std::string FAttachment;
};

TEST_F(OrvantaMailsend, DeliversHeadersBodyAndAttachmentOverEachTransport) {
  const auto& Certs = SharedTestCertificates();
  struct TCase {
    const char* Name;
    TSmtpSecurity Security;
    std::string User;
  };
  const std::vector<TCase> Cases = {
      {"plain, no login", TSmtpSecurity::Plain, ""},
      {"plain with a login on loopback", TSmtpSecurity::Plain, "fax"},
      {"STARTTLS with a login", TSmtpSecurity::StartTls, "fax"},
      {"SMTPS with a login", TSmtpSecurity::Smtps, "fax"},
  };
  for (const TCase& Case : Cases) {
    TSmtpSinkOptions Options;
    Options.Security = Case.Security;
    Options.CertFile = Certs.ServerCert;
    Options.KeyFile = Certs.ServerKey;
    Options.User = Case.User;
    Options.Password = "Pa55 word!";
    TSmtpSink Sink(Options);
    // Every case attaches the file. When User is set, the tool logs in with the password the sink
    // expects.
    const TProcessResult Result = Run(Args(Sink.Port(), Case.Security == TSmtpSecurity::Smtps, Case.User, true),
                                      "Pa55 word!", Certs.RootCert);
    ASSERT_EQ(Result.ExitCode, 0) << Case.Name << ": " << Result.ErrorOutput;
    ASSERT_TRUE(Sink.WaitForMessages(1)) << Case.Name;
    const nlohmann::json Message = Sink.Messages().at(0);
    EXPECT_EQ(Message["mail_from"], "fax@example.test") << Case.Name;
    EXPECT_EQ(Message["rcpt_tos"], nlohmann::json({"ops@example.test", "desk@example.test"})) << Case.Name;
    EXPECT_EQ(Message["subject"], "[Orvanta] Uplink failed for document D-1") << Case.Name;
    EXPECT_EQ(Message["from"], "Orvanta Fax <fax@example.test>") << Case.Name;
    EXPECT_EQ(Message["to"], "ops@example.test, desk@example.test") << Case.Name;
    EXPECT_EQ(Message["body"].get<std::string>(), "Line one\r\nLine two with \xC3\xA9\r\n-- Orvanta") << Case.Name;
    // The sink marks a message authenticated only in the cases that logged in, so the no-login
    // case shows that no login was tried.
    EXPECT_EQ(Message["authenticated"], !Case.User.empty()) << Case.Name;
    ASSERT_EQ(Message["attachments"].size(), 1u) << Case.Name;
    EXPECT_EQ(Message["attachments"][0]["name"], "fax_D-1.tif");
    EXPECT_EQ(Message["attachments"][0]["type"], "image/tiff");
    TBytes Delivered;
    ASSERT_TRUE(Base64Decode(Message["attachments"][0]["data"].get<std::string>(), Delivered));
    // Decoding the sink's base64 and comparing it with FAttachment checks that all 256 byte values
    // and the full length arrived.
    EXPECT_EQ(std::string(Delivered.begin(), Delivered.end()), FAttachment) << Case.Name;
  }
}

TEST_F(OrvantaMailsend, FailsWithOneLineAndNoMailWhenTheServerOrSetUpRefuses) {
  const auto& Certs = SharedTestCertificates();
  struct TCase {
    const char* Name;
    TSmtpSecurity Security;
    bool UntrustedCert;
    std::string ServerPassword;
    std::vector<std::string> ExtraArgs;
  };
  const std::vector<TCase> Cases = {
      {"refused login", TSmtpSecurity::StartTls, false, "other password", {}},
      {"certificate from an unknown root", TSmtpSecurity::Smtps, true, "Pa55 word!", {}},
      {"STARTTLS with an unknown root", TSmtpSecurity::StartTls, true, "Pa55 word!", {}},
      {"an option it does not know", TSmtpSecurity::StartTls, false, "Pa55 word!", {"-bogus", "x"}},
  };
  for (const TCase& Case : Cases) {
    TSmtpSinkOptions Options;
    Options.Security = Case.Security;
    // The untrusted cases give the sink a certificate from another root than the one in
    // ORVANTA_CA_FILE, so the tool must reject the handshake.
    Options.CertFile = Case.UntrustedCert ? Certs.OtherServerCert : Certs.ServerCert;
    Options.KeyFile = Case.UntrustedCert ? Certs.OtherServerKey : Certs.ServerKey;
    Options.User = "fax";
    // In the refused-login case the sink expects a different password from the one the tool sends.
    Options.Password = Case.ServerPassword;
    TSmtpSink Sink(Options);
    std::vector<std::string> Arguments = Args(Sink.Port(), Case.Security == TSmtpSecurity::Smtps, "fax", false);
    Arguments.insert(Arguments.end(), Case.ExtraArgs.begin(), Case.ExtraArgs.end());
    const TProcessResult Result = Run(Arguments, "Pa55 word!", Certs.RootCert);
    EXPECT_NE(Result.ExitCode, 0) << Case.Name;
    // The error output must start with the tool's prefix, contain exactly one newline, and never
    // contain the password.
    EXPECT_EQ(Result.ErrorOutput.rfind("orvanta-mailsend: ", 0), 0u) << Case.Name << ": " << Result.ErrorOutput;
    EXPECT_EQ(std::count(Result.ErrorOutput.begin(), Result.ErrorOutput.end(), '\n'), 1) << Case.Name;
    EXPECT_EQ(Result.ErrorOutput.find("Pa55"), std::string::npos) << Case.Name;
    EXPECT_TRUE(Sink.Messages().empty()) << Case.Name;
  }
}

TEST_F(OrvantaMailsend, AHostThatIsNoPlainNameOrAddressIsRefusedBeforeAnyConnection) {
  // A plain server that offers no STARTTLS and takes any login: a host read as
  // "user@server" once reached it and got the password in clear.
  TSmtpSinkOptions Options;
  Options.Security = TSmtpSecurity::Plain;
  Options.User = "fax";
  Options.Password = "Pa55 word!";
  TSmtpSink Sink(Options);
  const std::vector<std::string> Hosts = {
      "127.0.0.1@127.0.0.1", "127.9.9.9@localhost", "127.0.0.1:" + std::to_string(Sink.Port()),
      "127.0.0.1/x",         "127.0.0.1 localhost", "127.1"};
  for (const std::string& Host : Hosts) {
    SCOPED_TRACE(Host);
    std::vector<std::string> Arguments = Args(Sink.Port(), false, "fax", false);
    // None of these values is a plain name or dotted address: a user@host form, a host with a
    // port, a path, two names, and the short numeric form 127.1. Each must end with exit code 2
    // and the bad-host message.
    Arguments.at(4) = Host;
    const TProcessResult Result = Run(Arguments, "Pa55 word!", "");
    EXPECT_EQ(Result.ExitCode, 2);
    EXPECT_EQ(Result.ErrorOutput.rfind("orvanta-mailsend: bad -smtp host: \"" + Host + "\"", 0), 0u)
        << Result.ErrorOutput;
  }
  // The sink received nothing, so none of these hosts reached the server.
  EXPECT_TRUE(Sink.Messages().empty());
}

TEST_F(OrvantaMailsend, NothingListeningIsAFailure) {
  // FreeTcpPort gives a port with nothing listening, so the connection fails. Exit code 1 marks a
  // failed send, apart from the 2 used for a bad host.
  const TProcessResult Result = Run(Args(test::FreeTcpPort(), false, "", false), "", "");
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.ErrorOutput.find("orvanta-mailsend: not sent: "), std::string::npos) << Result.ErrorOutput;
}

}  // namespace
}  // namespace orv
