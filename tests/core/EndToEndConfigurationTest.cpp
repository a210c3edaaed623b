#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "core/CryptoUtils.h"
#include "core/IniUtils.h"

namespace orv {
namespace {

using test::ReadTextFile;
using test::TServiceProcess;
using test::TTempDir;
using test::WaitUntil;
using test::WriteTextFile;

// The process loads orvanta.ini from its working folder before anything else, encrypts
// a plain secret once, and the worker writes the buffered report into the service log.
TEST(EndToEndConfiguration, ServiceLoadsTheFileAndLogsTheReport) {
  TTempDir Work;
  const std::string LogPath = Work.File("service.log");
  WriteTextFile(Work.File("orvanta.ini"),
                "[log]\npath=" + LogPath + "\n[viewer_web]\nport=" + std::to_string(test::FreeTcpPort()) +
                    "\n[kroll]\nhost=10.9.8.7\nport=4100\n[notifications]\nsmtp_password=plain-secret\n"
                    "[ringcentral]\nlast_fax_date=2026-03-01T08:00:00Z\n");
  TServiceProcess Service(Work.Path().string(), {}, {"ProgramData=" + Work.Path().string()});
  ASSERT_TRUE(Service.WaitForOutput("Config: effective uplink transport")) << Service.Output() << Service.Errors();
  const std::string Console = Service.Output();
  EXPECT_LT(Console.find("Loading configuration file from " + Work.File("orvanta.ini")),
            Console.find("Orvanta DEBUG mode.")) << Console;
  EXPECT_NE(Console.find("Sensitive config values encrypted in INI file"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadTextFile(LogPath).find("effective uplink transport") != std::string::npos;
  }));
  Service.WriteStdin("\n");
  EXPECT_EQ(Service.Wait(), 0);

  const std::string Log = ReadTextFile(LogPath);
  EXPECT_NE(Log.find(" : Config: found working-dir file, loading " + Work.File("orvanta.ini") + "\r\n"),
            std::string::npos) << Log;
  EXPECT_NE(Log.find(" : Config: resolved [kroll] host = \"10.9.8.7\"\r\n"), std::string::npos);
  EXPECT_NE(Log.find(" : Config: effective uplink transport = direct -> in-process Kroll 10.9.8.7:4100\r\n"),
            std::string::npos);
  EXPECT_EQ(Log.find("plain-secret"), std::string::npos);
  const std::string Stored =
      TIniFile::FromFile(Work.File("orvanta.ini")).ReadString("notifications", "smtp_password", "");
  EXPECT_TRUE(IsEncryptedValue(Stored));
  EXPECT_EQ(DecryptValue(Stored), "plain-secret");
}

}  // namespace
}  // namespace orv
