/*
 * Checks PrivateFiles.h. Folders and files it creates get owner-only modes whatever the umask,
 * while existing ones keep their modes, and no call follows a symbolic link. The per-user temp
 * folder is named after the effective user id inside a given base or TMPDIR. It is made owner-only
 * and rebuilt when something else sits at its name. It is refused when another user owns it, and
 * emptying it removes only its own entries.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "TestSupport.h"
#include "platform/PrivateFiles.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// The temp folder name the tests expect, distinct for each effective user id.
std::string OwnName() { return "orvanta-" + std::to_string(geteuid()); }

// Sets TMPDIR for one scope.
class TTmpDirScope {
 public:
  // Remembers whether TMPDIR was set and to what, so the destructor can restore the old value or
  // unset it again.
  explicit TTmpDirScope(const std::string& Value) {
    if (const char* Old = std::getenv("TMPDIR")) FOld = Old;
    setenv("TMPDIR", Value.c_str(), 1);
  }
  ~TTmpDirScope() {
    if (FOld)
      setenv("TMPDIR", FOld->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> FOld;
};

}  // namespace

TEST(PrivateFiles, NewFoldersAndFilesAreOwnerOnlyUnderAnOpenUmask) {
  test::TTempDir Dir;
  // Umask 022 would give new folders 0755 and files 0644, so the 0700 and 0600 seen below come
  // from the calls themselves.
  test::TUmaskScope Umask(022);

  const std::string Folder = Dir.File("a/b/processing");
  // A trailing slash is accepted, and missing parents are made with the ordinary mode.
  CreatePrivateFolder(Folder + "/");
  EXPECT_EQ(test::FileMode(Folder), 0700);
  EXPECT_EQ(test::FileMode(Dir.File("a/b")), 0755) << "parents keep the default mode";

  // A folder the site made keeps its mode.
  fs::create_directory(Dir.File("site"));
  CreatePrivateFolder(Dir.File("site"));
  EXPECT_EQ(test::FileMode(Dir.File("site")), 0755);

  const std::string File = Dir.File("orvanta.db");
  CreatePrivateFile(File);
  EXPECT_EQ(test::FileMode(File), 0600);
  EXPECT_EQ(fs::file_size(File), 0u);

  // An existing file keeps its bytes and its mode.
  test::WriteTextFile(Dir.File("old.db"), "old bytes");
  chmod(Dir.File("old.db").c_str(), 0644);
  CreatePrivateFile(Dir.File("old.db"));
  EXPECT_EQ(test::ReadTextFile(Dir.File("old.db")), "old bytes");
  EXPECT_EQ(test::FileMode(Dir.File("old.db")), 0644);

  // A missing parent folder is not created for a file; the call throws.
  EXPECT_THROW(CreatePrivateFile(Dir.File("missing/x.db")), std::system_error);
}

TEST(PrivateFiles, CreatingAFileNeverFollowsALink) {
  test::TTempDir Dir;
  fs::create_symlink(Dir.File("target.db"), Dir.File("link.db"));
  // The call does not throw, yet no file appears at the link's target and the link is left as it
  // was.
  CreatePrivateFile(Dir.File("link.db"));
  EXPECT_FALSE(fs::exists(Dir.File("target.db")));
  EXPECT_TRUE(fs::is_symlink(Dir.File("link.db")));
}

TEST(PrivateFiles, MakeFilePrivateRestrictsTheFileButNotALinkTarget) {
  test::TTempDir Dir;
  test::WriteTextFile(Dir.File("fax.pdf"), "%PDF");
  chmod(Dir.File("fax.pdf").c_str(), 0664);
  MakeFilePrivate(Dir.File("fax.pdf"));
  EXPECT_EQ(test::FileMode(Dir.File("fax.pdf")), 0600);

  test::WriteTextFile(Dir.File("elsewhere.txt"), "x");
  chmod(Dir.File("elsewhere.txt").c_str(), 0644);
  fs::create_symlink(Dir.File("elsewhere.txt"), Dir.File("link.pdf"));
  // On a link it throws instead of changing the mode of what the link points to.
  EXPECT_THROW(MakeFilePrivate(Dir.File("link.pdf")), std::system_error);
  EXPECT_EQ(test::FileMode(Dir.File("elsewhere.txt")), 0644);

  EXPECT_THROW(MakeFilePrivate(Dir.File("missing.pdf")), std::system_error);
}

TEST(PrivateFiles, TempFolderIsOwnerOnlyInsideTheGivenOrTheSystemFolder) {
  test::TTempDir Base, System;
  test::TUmaskScope Umask(022);
  EXPECT_EQ(PrivateTempFolder(Base.Path().string()), Base.File(OwnName()) + "/");
  EXPECT_EQ(PrivateTempFolder(Base.Path().string() + "/"), Base.File(OwnName()) + "/");
  EXPECT_EQ(test::FileMode(Base.File(OwnName())), 0700);

  TTmpDirScope TmpDir(System.Path().string());
  // An empty base falls back to TMPDIR, set for this scope to the second temporary folder.
  EXPECT_EQ(PrivateTempFolder(""), System.File(OwnName()) + "/");
  EXPECT_EQ(test::FileMode(System.File(OwnName())), 0700);

  // Our own folder opened up by someone is closed again.
  chmod(Base.File(OwnName()).c_str(), 0777);
  // The result is ignored; only the restored mode matters here.
  PrivateTempFolder(Base.Path().string());
  EXPECT_EQ(test::FileMode(Base.File(OwnName())), 0700);

  // The base folder itself must exist.
  EXPECT_THROW(PrivateTempFolder(Base.File("missing")), std::system_error);
}

TEST(PrivateFiles, WhatIsPlantedAtTheTempFolderNameIsReplacedNotFollowed) {
  test::TTempDir Base, Other;
  test::WriteTextFile(Other.File("kept.txt"), "someone else's");
  chmod(Other.Path().c_str(), 0755);
  const std::string Name = Base.File(OwnName());
  struct {
    const char* What;
    std::function<void()> Plant;
  } Cases[] = {
      {"link to a folder", [&] { fs::create_symlink(Other.Path(), Name); }},
      {"dangling link", [&] { fs::create_symlink(Base.File("nowhere"), Name); }},
      {"file", [&] { test::WriteTextFile(Name, "not a folder"); }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Case.Plant();
    // Each planted entry is replaced by a fresh, empty, owner-only folder at the same name.
    EXPECT_EQ(PrivateTempFolder(Base.Path().string()), Name + "/");
    EXPECT_FALSE(fs::is_symlink(Name));
    EXPECT_TRUE(fs::is_directory(Name));
    EXPECT_EQ(test::FileMode(Name), 0700);
    EXPECT_TRUE(fs::is_empty(Name));
    // The dangling link was not followed to create its target.
    EXPECT_FALSE(fs::exists(Base.File("nowhere")));
    EXPECT_EQ(test::FileMode(Other.Path().string()), 0755);
    EXPECT_EQ(test::ReadTextFile(Other.File("kept.txt")), "someone else's");
    // Clears the name so the next case plants on an empty spot.
    fs::remove(Name);
  }
}

TEST(PrivateFiles, TempFolderOfAnotherUserIsRefused) {
  test::TTempDir Base;
  const std::string Name = Base.File(OwnName());
  fs::create_directory(Name);
  test::WriteTextFile(Name + "/theirs.pdf", "x");
  // Giving the folder to euid + 1 needs privileges, so without them the test is skipped.
  if (chown(Name.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "cannot give a folder to another user here";
  EXPECT_THROW(PrivateTempFolder(Base.Path().string()), std::system_error);
  EXPECT_THROW(EmptyPrivateTempFolder(Base.Path().string()), std::system_error);
  // Refusal leaves the other user's content in place.
  EXPECT_TRUE(fs::exists(Name + "/theirs.pdf"));
}

TEST(PrivateFiles, EmptyingRemovesOnlyWhatIsInsideTheTempFolder) {
  test::TTempDir Base, Outside;
  // temp_directory's own content, and what links inside point to, stay.
  test::WriteTextFile(Base.File("site-file.txt"), "the site's");
  fs::create_directory(Base.File("site-folder"));
  test::WriteTextFile(Base.File("site-folder/tavik_x.pdf"), "the site's too");
  test::WriteTextFile(Outside.File("target.txt"), "outside");

  const std::string Folder = PrivateTempFolder(Base.Path().string());
  test::WriteTextFile(Folder + "tavik_DOC_1.pdf", "%PDF");
  fs::create_directory(Folder + "tavik_DOC_1_pages");
  test::WriteTextFile(Folder + "tavik_DOC_1_pages/page_1.jpg", "jpeg");
  test::WriteTextFile(Folder + "tavik_thumb_DOC_abc.pdf", "%PDF");
  fs::create_symlink(Outside.File("target.txt"), Folder + "link.txt");
  fs::create_directory_symlink(Outside.Path(), Folder + "link-folder");

  // Five top-level entries: the two PDFs, the pages folder counted once with its content, and both
  // links, which are removed themselves rather than followed.
  EXPECT_EQ(EmptyPrivateTempFolder(Base.Path().string()), 5);
  EXPECT_TRUE(fs::is_empty(Folder));
  // The folder itself stays, empty, with its mode.
  EXPECT_EQ(test::FileMode(Folder), 0700);
  EXPECT_EQ(test::ReadTextFile(Base.File("site-file.txt")), "the site's");
  EXPECT_EQ(test::ReadTextFile(Base.File("site-folder/tavik_x.pdf")), "the site's too");
  EXPECT_EQ(test::ReadTextFile(Outside.File("target.txt")), "outside");

  // An already empty folder yields 0.
  EXPECT_EQ(EmptyPrivateTempFolder(Base.Path().string()), 0);
}

}  // namespace orv
