/*
 * Keeps registry-like keys in one JSON object whose member names are full key paths (root,
 * backslash, key) and whose values are objects of named values. Every operation takes one
 * process-wide lock and reads the whole file. Changes write the whole object back through a
 * temporary file that is renamed over the old one. Nothing is cached between calls, so edits
 * others make to the file are seen on the next call.
 */
#include "platform/RegistryStore.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/JsonDepth.h"
#include "platform/ProgramData.h"

namespace orv {

namespace {
// Shared by every store object, so even stores over different files are serialized.
std::mutex GStoreLock;

// Leading backslashes are stripped so that "\A" and "A" name one key: root "HKLM" with key
// "\SOFTWARE\X" gives "HKLM\SOFTWARE\X".
std::string FullKey(const std::string& Root, const std::string& Key) {
  std::string Path = Key;
  while (!Path.empty() && Path.front() == '\\') Path.erase(0, 1);
  return Root + "\\" + Path;
}

nlohmann::json Load(const std::string& File) {
  std::ifstream In(File, std::ios::binary);
  // A missing or unopenable file reads as an empty store, not an error.
  if (!In) return nlohmann::json::object();
  const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // A file nested too deep or not JSON reads as an empty store.
  if (!JsonNestingWithin(Text)) return nlohmann::json::object();
  nlohmann::json Data = nlohmann::json::parse(Text, nullptr, /*allow_exceptions=*/false);
  return Data.is_object() ? Data : nlohmann::json::object();
}

void Save(const std::string& File, const nlohmann::json& Data) {
  std::filesystem::create_directories(std::filesystem::path(File).parent_path());
  const std::string Temp = File + ".tmp";
  {
    std::ofstream Out(Temp, std::ios::trunc);
    Out << Data.dump(2);
  }
  // The store is replaced by renaming the written temporary file rather than being rewritten in
  // place.
  std::filesystem::rename(Temp, File);
}
}  // namespace

TRegistryStore::TRegistryStore(std::string File)
    : FFile(File.empty() ? CommonProgramDataFolder() + "/Orvanta/registry.json" : std::move(File)) {}

bool TRegistryStore::KeyExists(const std::string& Root, const std::string& Key) const {
  std::lock_guard Lock(GStoreLock);
  return Load(FFile).contains(FullKey(Root, Key));
}

bool TRegistryStore::OpenKey(const std::string& Root, const std::string& Key, bool Create) {
  std::lock_guard Lock(GStoreLock);
  auto Data = Load(FFile);
  const std::string Name = FullKey(Root, Key);
  if (Data.contains(Name)) return true;
  if (!Create) return false;
  // Creates an empty value object, to which later writes add named values.
  Data[Name] = nlohmann::json::object();
  Save(FFile, Data);
  return true;
}

std::optional<std::string> TRegistryStore::ReadString(const std::string& Root, const std::string& Key,
                                                      const std::string& Name) const {
  std::lock_guard Lock(GStoreLock);
  auto Data = Load(FFile);
  auto KeyIt = Data.find(FullKey(Root, Key));
  // A value of another type reads as absent rather than being converted.
  if (KeyIt == Data.end() || !KeyIt->contains(Name) || !(*KeyIt)[Name].is_string()) return {};
  return (*KeyIt)[Name].get<std::string>();
}

std::optional<long long> TRegistryStore::ReadInteger(const std::string& Root, const std::string& Key,
                                                     const std::string& Name) const {
  std::lock_guard Lock(GStoreLock);
  auto Data = Load(FFile);
  auto KeyIt = Data.find(FullKey(Root, Key));
  if (KeyIt == Data.end() || !KeyIt->contains(Name) || !(*KeyIt)[Name].is_number_integer()) return {};
  return (*KeyIt)[Name].get<long long>();
}

void TRegistryStore::WriteString(const std::string& Root, const std::string& Key,
                                 const std::string& Name, const std::string& Value) {
  std::lock_guard Lock(GStoreLock);
  auto Data = Load(FFile);
  // operator[] creates the key object when it is missing, so writing needs no prior OpenKey.
  Data[FullKey(Root, Key)][Name] = Value;
  Save(FFile, Data);
}

void TRegistryStore::WriteInteger(const std::string& Root, const std::string& Key,
                                  const std::string& Name, long long Value) {
  std::lock_guard Lock(GStoreLock);
  auto Data = Load(FFile);
  Data[FullKey(Root, Key)][Name] = Value;
  Save(FFile, Data);
}

bool TRegistryStore::DeleteKey(const std::string& Root, const std::string& Key) {
  std::lock_guard Lock(GStoreLock);
  auto Data = Load(FFile);
  if (Data.erase(FullKey(Root, Key)) == 0) return false;
  Save(FFile, Data);
  return true;
}

}  // namespace orv
