/*
 * Tests how stored link settings become a Kroll connection box: joining host and port, checking
 * and resolving the three certificate files, the TLS library preflight, a real connect to a fake
 * TLS server, and the filter that keeps, drops or rewrites log lines. Each test changes the
 * process-wide settings through SetKrollLinkSettings, so the fixture saves them before the test
 * and restores them after. Tests that only need the certificate files to exist call WithFiles,
 * which writes empty ones into the fixture's temporary folder.
 */
#include "kroll/link/KrollConn.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "core/Logging.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/iocpengine/DnTlsBox.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/PingResponse.h"

namespace orv {
namespace {

using test::TLogCapture;

// Settings changed for one test and put back after it.
class KrollConn : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test and runs SetUp before its body, so FSaved holds the
  // settings as they were. TearDown runs even after a failed expectation, so one test's host, port
  // or verbosity never reaches the next.
  void SetUp() override { FSaved = GetKrollLinkSettings(); }
  void TearDown() override { SetKrollLinkSettings(FSaved); }

  // Settings whose three files exist (empty files: they are read only on connect).
  TKrollLinkSettings WithFiles() {
    TKrollLinkSettings Settings;
    // Only the folder is set; the default names brisq.pem, privateKey.pem and publicCert.pem then
    // resolve inside it, as the order test below shows.
    Settings.CertsDir = Dir.Path().string();
    for (const char* Name : {"brisq.pem", "privateKey.pem", "publicCert.pem"}) {
      test::WriteTextFile(Dir.File(Name), "");
    }
    return Settings;
  }

  // Each fixture object has its own TTempDir, so files written or removed by one test are not seen
  // by another.
  test::TTempDir Dir;

 private:
  TKrollLinkSettings FSaved;
};

TEST_F(KrollConn, HostAndPortAreJoinedUnlessTheHostHasAPortOrThePortIsOff) {
  struct TCase {
    const char* Host;
    int Port;
    const char* Joined;  // null: "Bad server address"
    int BoxPort;
  };
  // Case two: the host already carries :40001, so Port 38332 is ignored and HostPort reads 40001
  // from the host. Case three: Port 0 leaves the host bare, yet HostPort still reports 38332. A
  // host name that is not a numeric address, like kroll.local, is refused just as an empty host
  // is.
  const TCase Cases[] = {
      {"10.0.0.5", 38332, "10.0.0.5:38332", 38332},
      {"10.0.0.5:40001", 38332, "10.0.0.5:40001", 40001},
      {"10.0.0.5", 0, "10.0.0.5", 38332},
      {"10.0.0.5", 40002, "10.0.0.5:40002", 40002},
      {"", 38332, nullptr, 0},
      {"kroll.local", 38332, nullptr, 0},
  };
  for (const TCase& Case : Cases) {
    // SCOPED_TRACE names the host in every failure message, because all cases share one set of
    // checks.
    SCOPED_TRACE(Case.Host);
    TKrollLinkSettings Settings = WithFiles();
    Settings.Host = Case.Host;
    Settings.Port = Case.Port;
    SetKrollLinkSettings(Settings);
    // A refused address must throw std::runtime_error with exactly this text; the continue skips
    // the box checks, which apply only to accepted addresses.
    if (Case.Joined == nullptr) {
      try {
        CreateKrollBox();
        FAIL() << "accepted";
      } catch (const std::runtime_error& Error) {
        EXPECT_STREQ(Error.what(), "Bad server address");
      }
      continue;
    }
    auto Box = CreateKrollBox();
    EXPECT_EQ(Box->Host(), Case.Joined);
    EXPECT_EQ(Box->HostPort(), Case.BoxPort);
    // In every accepted case the new box carries the PHARMACY package name and is not yet
    // connected.
    EXPECT_EQ(Box->PackageName(), "PHARMACY");
    EXPECT_FALSE(Box->Active());
  }
}

TEST_F(KrollConn, CreateKrollBoxNamesTheFirstMissingFile) {
  struct TCase {
    const char* Missing;
    const char* Prefix;
  };
  const TCase Cases[] = {
      {"brisq.pem", "Kroll root cert not found: "},
      {"privateKey.pem", "Kroll private key not found: "},
      {"publicCert.pem", "Kroll public cert not found: "},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Missing);
    TKrollLinkSettings Settings = WithFiles();
    Settings.Host = "10.0.0.5";
    SetKrollLinkSettings(Settings);
    // WithFiles has just written all three files, so removing one leaves exactly that file
    // missing, and the message must name it by its full path under Dir.
    std::filesystem::remove(Dir.File(Case.Missing));
    try {
      CreateKrollBox();
      FAIL() << "accepted";
    } catch (const std::runtime_error& Error) {
      EXPECT_EQ(std::string(Error.what()), Case.Prefix + Dir.File(Case.Missing));
    }
  }
  // An empty PemFile is a different failure from a missing file: the root certificate has no name
  // at all, and any std::exception with this text is accepted.
  TKrollLinkSettings Settings = WithFiles();
  Settings.Host = "10.0.0.5";
  Settings.PemFile = "";
  SetKrollLinkSettings(Settings);
  try {
    CreateKrollBox();
    FAIL() << "accepted";
  } catch (const std::exception& Error) {
    EXPECT_STREQ(Error.what(), "No root certificate");
  }
}

TEST_F(KrollConn, CertFileProblemsComeInTheOrderRootKeyCertificate) {
  TKrollLinkSettings Settings;
  Settings.CertsDir = Dir.Path().string();
  SetKrollLinkSettings(Settings);
  // KrollCertDir ends the folder with a slash. The joined report lists every problem in the fixed
  // order root, key, cert, separated by "; ", without the "Kroll" prefix that CreateKrollBox puts
  // on its messages.
  const std::string Folder = Dir.Path().string() + "/";
  EXPECT_EQ(KrollCertDir(), Folder);
  EXPECT_EQ(CheckKrollCertFiles(), "root cert not found: " + Folder + "brisq.pem; private key not found: " +
                                       Folder + "privateKey.pem; public cert not found: " + Folder +
                                       "publicCert.pem");
  test::WriteTextFile(Dir.File("privateKey.pem"), "");
  // Clearing PublicCert takes the public certificate out of the check altogether: publicCert.pem
  // is still absent, yet only the root is reported.
  Settings.PublicCert = "";
  SetKrollLinkSettings(Settings);
  EXPECT_EQ(CheckKrollCertFiles(), "root cert not found: " + Folder + "brisq.pem");
  test::WriteTextFile(Dir.File("brisq.pem"), "");
  // An empty string means no problem was found; the files are empty because only their existence
  // is checked here.
  EXPECT_EQ(CheckKrollCertFiles(), "");
}

TEST_F(KrollConn, CertPathsResolveAgainstTheFolderUnlessRooted) {
  SetKrollLinkSettings({});
  // /proc/self/exe links to the running test binary, so its folder is the one the default
  // certificate folder is built from.
  const std::string Exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(DefaultKrollCertDir(), Exe + "/certs/");
  EXPECT_EQ(KrollCertDir(), Exe + "/certs/");
  EXPECT_EQ(ResolveKrollCertPath(KrollCertDir(), "brisq.pem"), Exe + "/certs/brisq.pem");
  // The folder has no trailing slash, yet the result has exactly one slash between folder and
  // name; a rooted name ignores the folder, and an empty name stays empty.
  EXPECT_EQ(ResolveKrollCertPath("/etc/kroll", "brisq.pem"), "/etc/kroll/brisq.pem");
  EXPECT_EQ(ResolveKrollCertPath("/etc/kroll", "/opt/x/root.pem"), "/opt/x/root.pem");
  EXPECT_EQ(ResolveKrollCertPath("/etc/kroll", ""), "");
}

TEST_F(KrollConn, ABoxFromTheSettingsConnectsToTheFakeServerWithoutLoggingThePassPhrase) {
  test::TTempDir CertDir;
  // MakeTestCertificates writes a root certificate, a client key with a passphrase and a client
  // certificate, and the fake server is built from the same set so the handshake can succeed.
  const auto Certificates = test::MakeTestCertificates(CertDir.Path().string());
  test::TFakeKrollServer Server(Certificates);
  TLogCapture Capture;
  TKrollLinkSettings Settings;
  Settings.Host = "127.0.0.1";
  Settings.Port = Server.Port();
  Settings.CertsDir = "/nonexistent";  // absolute names are used as they are
  Settings.PemFile = Certificates.RootCert;
  Settings.PrivateKey = Certificates.ClientKey;
  Settings.PublicCert = Certificates.ClientCert;
  Settings.Password = Certificates.ClientPassPhrase;
  // CreateKrollBox passes the security level to the TLS layer and the timeout to the box, as the
  // two checks after it confirm.
  Settings.TlsSecurityLevel = 2;
  Settings.TimeoutMs = 4000;
  SetKrollLinkSettings(Settings);
  auto Box = CreateKrollBox();
  EXPECT_EQ(TlsSecurityLevel(), 2);
  EXPECT_EQ(Box->Timeout(), 4000);
  // Routing the box's log lines through TKrollLogger puts them into Capture, so the log can be
  // searched below for the connect line and the passphrase.
  Box->SetOnLog([](TKrollBox*, const std::string& Line) { TKrollLogger().Log(Line); });
  // A return of 1 is what a successful connect gives here.
  EXPECT_EQ(Box->BlockingConnect(), 1);
  // The ping must be answered with a TPingResponse; a null reply or any other message type makes
  // the dynamic_cast give null.
  EXPECT_NE(dynamic_cast<TPingResponse*>(Box->PingBlocking().get()), nullptr);
  Box.reset();
  // The box is destroyed first, then the process-wide TLS level is reset so that level 2 does not
  // carry into later tests.
  SetTlsSecurityLevel(-1);
  const std::string Log = Capture.Text();
  EXPECT_NE(Log.find("Kroll: TLS: connected"), std::string::npos);
  EXPECT_EQ(Log.find(Certificates.ClientPassPhrase), std::string::npos);
}

TEST_F(KrollConn, ThePreflightFindsEveryEntryPointAndNamesMissingOnes) {
  TLogCapture Capture;
  KrollTlsPreflight();
  // 27 is the number of entry points the preflight resolves, so adding one to or removing one from
  // its list changes this expected text.
  EXPECT_NE(Capture.Text().find("Kroll: TLS preflight OK (27 entry points resolved)"),
            std::string::npos);
  // The result lists only the names that were not found, in the order they were asked for, joined
  // by ", ".
  EXPECT_EQ(CheckLibraryEntryPoints("libcrypto.so.3", {"BIO_new", "No_Such_Entry", "BIO_read", "Nor_This"}),
            "No_Such_Entry, Nor_This");
  // A library that fails to load gives an empty result, the same as when every name is found; the
  // failure shows only in the log line checked next.
  EXPECT_EQ(CheckLibraryEntryPoints("libnosuchlib-orvanta.so.9", {"BIO_new"}), "");
  EXPECT_NE(Capture.Text().find("Kroll: TLS preflight: libnosuchlib-orvanta.so.9 failed to load (error "),
            std::string::npos);
  // Called twice: a second call after a successful preflight must not throw either.
  EXPECT_NO_THROW(EnsureKrollTlsReady());
  EXPECT_NO_THROW(EnsureKrollTlsReady());
}

TEST_F(KrollConn, TheLogFilterKeepsDropsAndRewritesLines) {
  struct TCase {
    std::string Line;
    bool Verbose;
    const char* Logged;  // null: dropped
  };
  // A line this long is dropped unless LogVerbose is on, in which case it is kept unchanged.
  const std::string Long401(401, 'x');
  // Matching ignores case, as in "KROLL DRUG FALLBACK" and "NotACCEPTEd". A newline drops a plain
  // line but not a patient-lookup line, which keeps its newline. The bare patient prefix is kept
  // as it is, while the prefix followed by an unlisted word is dropped.
  const TCase Cases[] = {
      {"Kroll patient API fallback no single match for Smith", false, "patient lookup: no match"},
      {"Kroll patient API fallback found patid=42", false, "patient lookup: found patid=42"},
      {"KROLL DRUG FALLBACK candidate 7", false, nullptr},
      {"kroll drug fallback todo start abc", false, "drug lookup: abc"},
      {Long401, false, nullptr},
      {Long401, true, Long401.c_str()},
      {"some\nline", false, nullptr},
      {"Kroll patient API fallback error\nmore", false, "patient lookup: error\nmore"},
      {"NotACCEPTEd 5", false, "todo REJECTED by Kroll, response type  5"},
      {"Kroll patient API fallback", false, "Kroll patient API fallback"},
      {"Kroll patient API fallback x", false, nullptr},
      {"imageid=12", false, nullptr},
      {"imageid=12", true, "imageid=12"},
      {"rxnumber lookup found: 123", false, "rx lookup: found 123"},
      {"newrx todo doctor location blank here", false, "todo doctor: no practice location on file"},
      {"an ordinary line", false, "an ordinary line"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Line.substr(0, 60));
    TKrollLinkSettings Settings;
    Settings.LogVerbose = Case.Verbose;
    SetKrollLinkSettings(Settings);
    // KrollLogLineWanted decides keep or drop under the current LogVerbose; RewriteKrollLogLine is
    // checked only for lines that are kept.
    EXPECT_EQ(KrollLogLineWanted(Case.Line), Case.Logged != nullptr);
    if (Case.Logged != nullptr) {
      EXPECT_EQ(RewriteKrollLogLine(Case.Line), Case.Logged);
    }
  }
  SetKrollLinkSettings({});
  TLogCapture Capture;
  TKrollLogger Logger;
  // TKrollLogger applies both steps and adds "Kroll: " in front, so the drug line appears
  // rewritten with that prefix while the "at comment" line does not appear at all.
  Logger.Log("KROLL DRUG FALLBACK selected DIN 0012");
  Logger.Log("at comment x");
  const std::string Log = Capture.Text();
  EXPECT_NE(Log.find("Kroll: drug lookup: selected DIN 0012"), std::string::npos);
  EXPECT_EQ(Log.find("at comment"), std::string::npos);
}

}  // namespace
}  // namespace orv
