/*
 * Tests certificate setup for the HTTPS server. It checks the request configuration text, the
 * choice between a configured key pair and a generated default pair, and the errors raised when
 * openssl fails or behaves oddly. It also covers the process runner that calls openssl, and how
 * the openssl path and the default certificate folder are picked. One test generates a real pair
 * with /usr/bin/openssl and inspects it. The others use small shell scripts in place of openssl.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "api/CertManager.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// A fake openssl: a shell script at Dir/Name with Body.
std::string WriteScript(const test::TTempDir& Dir, const std::string& Name,
                        const std::string& Body) {
  // The script gets a shebang and mode 0755 so the runner can start it as a program. Parent
  // folders are created for nested names such as "openssl/openssl".
  const std::string Path = Dir.File(Name);
  fs::create_directories(fs::path(Path).parent_path());
  test::WriteTextFile(Path, "#!/bin/sh\n" + Body + "\n");
  chmod(Path.c_str(), 0755);
  return Path;
}

// Returns the exception text, or "" when the action completes, so that expected errors can be
// compared as strings.
std::string ErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const std::exception& Error) {
    return Error.what();
  }
  return "";
}

// Calls the real openssl and fails the test if it exits unsuccessfully; the output goes into the
// message.
std::string OpenSslText(const std::vector<std::string>& Args) {
  std::string Output;
  EXPECT_TRUE(RunOpenSsl("/usr/bin/openssl", Args, Output)) << Output;
  return Output;
}

}  // namespace

TEST(CertManager, RequestConfigNamesLocalhostTheHostAndItsAddressesWithCrLf) {
  test::TTempDir Dir;
  struct {
    std::vector<std::string> Addresses, Names;
    std::string Expected;
  } Cases[] = {
      {{},
       {},
       "[req]\r\ndistinguished_name = dn\r\nx509_extensions = v3\r\nprompt = no\r\n[dn]\r\nCN = "
       "127.0.0.1\r\n"
       "O = Orvanta\r\n[v3]\r\nsubjectAltName = @san\r\nbasicConstraints = critical, CA:FALSE\r\n"
       "keyUsage = critical, digitalSignature, keyEncipherment\r\nextendedKeyUsage = "
       "serverAuth\r\n[san]\r\n"
       "DNS.1 = localhost\r\nIP.1 = 127.0.0.1\r\n"},
      {{"10.0.0.5", "192.168.1.9"},
       {"pharmacy-pc"},
       "[req]\r\ndistinguished_name = dn\r\nx509_extensions = v3\r\nprompt = no\r\n[dn]\r\nCN = "
       "pharmacy-pc\r\n"
       "O = Orvanta\r\n[v3]\r\nsubjectAltName = @san\r\nbasicConstraints = critical, CA:FALSE\r\n"
       "keyUsage = critical, digitalSignature, keyEncipherment\r\nextendedKeyUsage = "
       "serverAuth\r\n[san]\r\n"
       "DNS.1 = localhost\r\nDNS.2 = pharmacy-pc\r\nIP.1 = 127.0.0.1\r\nIP.2 = 10.0.0.5\r\nIP.3 = "
       "192.168.1.9\r\n"},
      {{"10.0.0.5"}, {}, ""},
  };
  for (const auto& Case : Cases) {
    const std::string Path =
        WriteCertRequestConfig(Dir.Path().string(), Case.Addresses, Case.Names);
    EXPECT_EQ(Path, Dir.File("req.cfg"));
    const std::string Text = test::ReadTextFile(Path);
    if (Case.Expected.empty()) {
      EXPECT_NE(Text.find("CN = 10.0.0.5\r\n"), std::string::npos)
          << "an address is the name without a host name";
    } else {
      EXPECT_EQ(Text, Case.Expected);
    }
  }
}

TEST(CertManager, ConfiguredPairIsUsedAndAMissingConfiguredFileRaises) {
  test::TTempDir Dir;
  const std::string Cert = Dir.File("site.crt"), Key = Dir.File("site.key");
  test::WriteTextFile(Cert, "cert");
  test::WriteTextFile(Key, "key");
  // The default folder is never created here, which is how the test sees that nothing was
  // generated.
  const std::string Default = Dir.File("default") + "/";

  std::string C = Cert, K = Key;
  test::TLogCapture Log;
  EnsureServerCertificateIn(C, K, Default);
  EXPECT_EQ(C, Cert);
  EXPECT_EQ(K, Key);
  EXPECT_TRUE(Log.Has("CertManager: using configured certificate " + Cert));
  EXPECT_FALSE(fs::exists(Default)) << "nothing is generated";

  struct {
    std::string Cert, Key;
  } Missing[] = {
      {Dir.File("nope.crt"), Key}, {Cert, Dir.File("nope.key")}, {"", Dir.File("nope.key")}};
  for (const auto& Case : Missing) {
    std::string MC = Case.Cert, MK = Case.Key;
    EXPECT_EQ(ErrorOf([&] { EnsureServerCertificateIn(MC, MK, Default); }),
              "CertManager: configured cert_file/key_file not found (cert=\"" + Case.Cert +
                  "\", key=\"" + Case.Key + "\")");
  }
}

TEST(CertManager, DefaultPairIsMadeOnceWithTheRealOpenSslAndReused) {
  test::TTempDir Dir;
  const std::string Default = Dir.File("certs") + "/";
  test::TLogCapture Log;
  // A configured certificate without its key is not used: the default pair is.
  std::string Cert = Dir.File("lonely.crt"), Key;
  test::WriteTextFile(Cert, "cert");
  EnsureServerCertificateIn(Cert, Key, Default);
  EXPECT_EQ(Cert, Default + "server.crt");
  EXPECT_EQ(Key, Default + "server.key");
  EXPECT_TRUE(Log.Has("CertManager: self-signed certificate folder " + Default));
  // The generated private key must be readable by its owner only (mode 0600).
  EXPECT_EQ(test::FileMode(Key), 0600);
  EXPECT_FALSE(fs::exists(Default + "req.cfg")) << "the request configuration is removed";
  EXPECT_EQ(Log.CountContaining("CertManager: generating self-signed cert (IPs: "), 1u);
  EXPECT_EQ(Log.CountContaining("CertManager: certificate ready (sha256 Fingerprint="), 1u)
      << Log.Text();

  const std::string Text = OpenSslText({"x509", "-in", Cert, "-noout", "-text"});
  for (const char* Part :
       {"DNS:localhost", "IP Address:127.0.0.1", "TLS Web Server Authentication", "CA:FALSE",
        "Public-Key: (2048 bit)", "sha256WithRSAEncryption", "O = Orvanta"}) {
    EXPECT_NE(Text.find(Part), std::string::npos) << Part << "\n" << Text;
  }
  // The certificate must still be valid 315000000 seconds from now, about 3646 days, which is just
  // under ten 365-day years.
  const std::string Dates = OpenSslText({"x509", "-in", Cert, "-noout", "-checkend", "315000000"});
  EXPECT_NE(Dates.find("will not expire"), std::string::npos) << "valid for ten years: " << Dates;
  // The key belongs to the certificate.
  EXPECT_EQ(OpenSslText({"x509", "-in", Cert, "-noout", "-pubkey"}),
            OpenSslText({"pkey", "-in", Key, "-pubout"}));

  const auto Made = fs::last_write_time(Cert);
  std::string Again, AgainKey;
  // Empty paths select the default pair again. The existing files are reused, as the unchanged
  // write time and the single "generating" log line show.
  EnsureServerCertificateIn(Again, AgainKey, Default);
  EXPECT_EQ(Again, Cert);
  EXPECT_TRUE(Log.Has("CertManager: reusing self-signed certificate " + Cert));
  EXPECT_EQ(fs::last_write_time(Cert), Made);
  EXPECT_EQ(Log.CountContaining("CertManager: generating"), 1u);
}

TEST(CertManager, FailingOrStrangeOpenSslRaisesAndRemovesTheRequestConfig) {
  test::TTempDir Dir;
  const std::string Cert = Dir.File("out/server.crt"), Key = Dir.File("out/server.key");
  struct {
    std::string Body;
    std::string Error;
  } Cases[] = {
      {"echo 'unable to load config' >&2; exit 1",
       "CertManager: openssl failed to generate certificate. Ensure openssl is next to the service "
       "or at "
       "/usr/bin/openssl. Output: unable to load config"},
      {"echo 'LibreSSL 2.0.0'; exit 0",
       "CertManager: openssl reported success but cert/key are missing"},
  };
  for (const auto& Case : Cases) {
    const std::string Fake = WriteScript(Dir, "fake-openssl", Case.Body);
    EXPECT_EQ(ErrorOf([&] { GenerateSelfSignedCert(Cert, Key, Fake); }), Case.Error);
    // req.cfg is removed whether generation fails or succeeds.
    EXPECT_FALSE(fs::exists(Dir.File("out/req.cfg")));
  }
  // A program that does not exist fails to start, and the error carries the system error text.
  EXPECT_EQ(ErrorOf([&] { GenerateSelfSignedCert(Cert, Key, Dir.File("missing/openssl")); }),
            "CertManager: failed to start openssl (" + Dir.File("missing/openssl") +
                "): No such file or directory");
  EXPECT_FALSE(fs::exists(Dir.File("out/req.cfg")));
}

TEST(CertManager, RunnerCapturesBothStreamsAndHoldsAWriterThatNeverStopsToItsDeadline) {
  test::TTempDir Dir;
  std::string Output;
  // stdout and stderr are joined with a newline and the leading space is trimmed, so " out" and
  // "err" become "out\nerr".
  EXPECT_TRUE(RunOpenSsl(WriteScript(Dir, "ok", "echo ' out'; echo err >&2"), {}, Output));
  EXPECT_EQ(Output, "out\nerr");
  // Exit 2 makes the runner return false. $# is 2, so the space and the quotes inside each
  // argument are passed unchanged.
  EXPECT_FALSE(
      RunOpenSsl(WriteScript(Dir, "args", "echo \"$#:$1:$2\"; exit 2"), {"a b", "\"c\""}, Output));
  EXPECT_EQ(Output, "2:a b:\"c\"") << "arguments pass unchanged, with no shell between";

  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] {
              // The script writes forever. The 500 ms deadline ends it with a timeout error, and
              // the check on elapsed time shows the wait ended well before ten seconds.
              RunOpenSsl(WriteScript(Dir, "endless", "while :; do echo xxxxxxxxxxxxxxxx; done"), {},
                         Output, 500);
            }),
            "CertManager: openssl timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
  // A bare program name is refused and is not looked up on PATH.
  EXPECT_EQ(ErrorOf([&] { RunOpenSsl("openssl", {"version"}, Output); }),
            "CertManager: failed to start openssl (openssl): not a path")
      << "never looked up on the search path";
}

TEST(CertManager, OpenSslIsFoundBesideTheExecutableElseInUsrBin) {
  test::TTempDir Dir;
  const std::string Folder = Dir.Path().string();
  // With no openssl in the folder, the fixed /usr/bin/openssl path is returned.
  EXPECT_EQ(FindOpenSslIn(Folder), "/usr/bin/openssl");
  const std::string Beside = WriteScript(Dir, "openssl", "exit 0");
  EXPECT_EQ(FindOpenSslIn(Folder), Beside);
  test::TTempDir Other;
  // Here "openssl" is a folder holding the program, and the file inside it is the one found.
  const std::string Nested = WriteScript(Other, "openssl/openssl", "exit 0");
  EXPECT_EQ(FindOpenSslIn(Other.Path().string() + "/"), Nested);
}

TEST(CertManager, DefaultFolderIsBesideTheExecutableWhenWritableElseUnderProgramData) {
  test::TTempDir Dir;
  // A writable existing folder gets "certs/" beside it. A folder that does not exist falls back to
  // a path under the given program-data root.
  EXPECT_EQ(DefaultCertFolderFor(Dir.Path().string(), "/pd"), Dir.Path().string() + "/certs/");
  EXPECT_EQ(DefaultCertFolderFor(Dir.File("gone"), "/pd"), "/pd/TAVIK/certs/");
}

}  // namespace orv
