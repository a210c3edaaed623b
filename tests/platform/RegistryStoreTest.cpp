#include "platform/RegistryStore.h"

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace orv {

namespace {

const std::string kKey = "\\SOFTWARE\\Orvanta";

// A store file whose one key holds Value.
std::string StoreWith(const std::string& Value) {
  return "{\"" + kHKeyLocalMachine + "\\\\SOFTWARE\\\\Orvanta\":{\"Name\":" + Value + "}}";
}

}  // namespace

TEST(RegistryStore, FileNestedTooDeepReadsAsAnEmptyStore) {
  test::TTempDir Dir;
  const std::string File = Dir.File("registry.json");
  // The same file with a value one level less deep is read as written.
  test::WriteTextFile(File, StoreWith(std::string(62, '[') + "\"kept\"" + std::string(62, ']')));
  TRegistryStore Store(File);
  EXPECT_TRUE(Store.KeyExists(kHKeyLocalMachine, kKey));

  test::WriteTextFile(File, StoreWith(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(Store.KeyExists(kHKeyLocalMachine, kKey));
  EXPECT_FALSE(Store.ReadString(kHKeyLocalMachine, kKey, "Name"));
  // A write starts the store anew.
  Store.WriteString(kHKeyLocalMachine, kKey, "Name", "fresh");
  EXPECT_EQ(Store.ReadString(kHKeyLocalMachine, kKey, "Name"), "fresh");
}

}  // namespace orv
