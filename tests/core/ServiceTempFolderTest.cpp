#include "core/ServiceTempFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TestSupport.h"
#include "core/InferenceSettings.h"
#include "core/Logging.h"

namespace test = orv::test;

// Outside namespace orv: the suite is named after the function it tests, so the function
// is called qualified.
class ServiceTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::SetLogEcho(false);
    orv::TTavikBackendSettings Settings;
    Settings.TempDirectory = Temp.Path().string();
    orv::SetTavikBackendSettings(Settings);
  }
  void TearDown() override {
    orv::SetTavikBackendSettings({});
    orv::SetLogEcho(true);
  }

  bool TempFolderEmpty() const { return std::filesystem::is_empty(orv::ServiceTempFolder()); }

  test::TTempDir Temp;
};

TEST_F(ServiceTempFolder, TempFolderIsTheServicesOwnInsideTempDirectoryOrTheSystemFolder) {
  test::TUmaskScope Umask(022);
  const std::string Own = "orvanta-" + std::to_string(geteuid());
  EXPECT_EQ(orv::ServiceTempFolder(), Temp.File(Own) + "/");
  EXPECT_EQ(test::FileMode(Temp.File(Own)), 0700);

  test::TTempDir System;
  const char* OldTmpDir = std::getenv("TMPDIR");
  const std::string Kept = OldTmpDir ? OldTmpDir : "";
  setenv("TMPDIR", System.Path().c_str(), 1);
  orv::SetTavikBackendSettings({});
  const std::string InSystem = orv::ServiceTempFolder();
  if (OldTmpDir)
    setenv("TMPDIR", Kept.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(InSystem, System.File(Own) + "/");
  EXPECT_EQ(test::FileMode(System.File(Own)), 0700);
}

TEST_F(ServiceTempFolder, ClearingAtStartEmptiesOnlyTheServicesTempFolder) {
  const std::string Folder = orv::ServiceTempFolder();
  test::WriteTextFile(Folder + "tavik_DOC-1_ABC.pdf", "%PDF- left by a killed run");
  std::filesystem::create_directory(Folder + "tavik_DOC-1_ABC_pages");
  test::WriteTextFile(Folder + "tavik_DOC-1_ABC_pages/page_1.jpg", "jpeg");
  test::WriteTextFile(Temp.File("tavik_site.pdf"), "the site's own file");
  {
    test::TLogCapture Log;
    orv::ClearServiceTempFolder();
    EXPECT_TRUE(Log.Has("Emptied the temporary folder " + Folder +
                        ": 2 item(s) left by the previous run removed"))
        << Log.Text();
  }
  EXPECT_TRUE(TempFolderEmpty());
  EXPECT_EQ(test::ReadTextFile(Temp.File("tavik_site.pdf")), "the site's own file");

  // Nothing to remove: no line.
  {
    test::TLogCapture Log;
    orv::ClearServiceTempFolder();
    EXPECT_EQ(Log.CountContaining("temporary folder"), 0u) << Log.Text();
  }
}

TEST_F(ServiceTempFolder, MissingTempDirectoryIsMadeWithItsParents) {
  test::TUmaskScope Umask(022);
  orv::TTavikBackendSettings Settings;
  Settings.TempDirectory = Temp.File("site/tmp/orvanta");
  orv::SetTavikBackendSettings(Settings);
  const std::string Own = "orvanta-" + std::to_string(geteuid());
  EXPECT_EQ(orv::ServiceTempFolder(), Temp.File("site/tmp/orvanta/" + Own) + "/");
  // The parents with the default mode, the service's own folder for its user alone.
  for (const char* Parent : {"site", "site/tmp", "site/tmp/orvanta"})
    EXPECT_EQ(test::FileMode(Temp.File(Parent)), 0755) << Parent;
  EXPECT_EQ(test::FileMode(Temp.File("site/tmp/orvanta/" + Own)), 0700);
}

TEST_F(ServiceTempFolder, FolderThatCannotBeMadeIsAnErrorAtStartNamingIt) {
  test::WriteTextFile(Temp.File("plain"), "a file where a folder would go");
  orv::TTavikBackendSettings Settings;
  Settings.TempDirectory = Temp.File("plain/tmp");
  orv::SetTavikBackendSettings(Settings);
  {
    test::TLogCapture Log;
    orv::ClearServiceTempFolder();
    const std::vector<std::string> Lines = Log.Lines();
    ASSERT_EQ(Lines.size(), 1u) << Log.Text();
    EXPECT_NE(Lines[0].find("ERROR: "), std::string::npos) << Lines[0];
    EXPECT_NE(Lines[0].find(Temp.File("plain/tmp")), std::string::npos) << Lines[0];
  }
  // Documents then fail as before: the folder is asked for anew and still refused.
  EXPECT_THROW(orv::ServiceTempFolder(), std::system_error);
}
