#pragma once
// A small key-value store standing in for the system registry: keys are paths such as
// "\SYSTEM\CurrentControlSet\Services\OrvantaService" under a root, each holding named
// string and integer values. Kept as one JSON file under the program-data folder.
// Thread-safe; every change is written through at once.

#include <optional>
#include <string>

namespace orv {

class TRegistryStore {
 public:
  // File: the store's JSON file; empty for "<program data>/Orvanta/registry.json".
  explicit TRegistryStore(std::string File = "");

  bool KeyExists(const std::string& Root, const std::string& Key) const;
  // Creates the key (and nothing else) when Create; false when it is missing otherwise.
  bool OpenKey(const std::string& Root, const std::string& Key, bool Create);
  std::optional<std::string> ReadString(const std::string& Root, const std::string& Key,
                                        const std::string& Name) const;
  std::optional<long long> ReadInteger(const std::string& Root, const std::string& Key,
                                       const std::string& Name) const;
  void WriteString(const std::string& Root, const std::string& Key, const std::string& Name,
                   const std::string& Value);
  void WriteInteger(const std::string& Root, const std::string& Key, const std::string& Name,
                    long long Value);
  // Removes the key and its values; false when it did not exist.
  bool DeleteKey(const std::string& Root, const std::string& Key);

  const std::string& FileName() const { return FFile; }

 private:
  std::string FFile;
};

inline const std::string kHKeyLocalMachine = "HKEY_LOCAL_MACHINE";

}  // namespace orv
