#pragma once
// Helpers of the Kroll link's wire tests: byte strings written as hex, and protoc's
// raw decoding as an outside oracle.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace orv::test {

// "0A 00 12 00" -> bytes; every token is exactly two hex digits.
inline std::vector<uint8_t> Hex(const std::string& Text) {
  std::vector<uint8_t> Bytes;
  std::istringstream In(Text);
  std::string Pair;
  while (In >> Pair) {
    if (Pair.size() != 2 || Pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw std::invalid_argument("bad hex byte: " + Pair);
    }
    Bytes.push_back(static_cast<uint8_t>(std::stoul(Pair, nullptr, 16)));
  }
  return Bytes;
}

inline std::string ToHex(const std::vector<uint8_t>& Bytes) {
  std::string Text;
  char Pair[4];
  for (uint8_t Byte : Bytes) {
    std::snprintf(Pair, sizeof Pair, Text.empty() ? "%02X" : " %02X", Byte);
    Text += Pair;
  }
  return Text;
}

// What `protoc --decode_raw` prints for Bytes (it reads standard input only, which the
// service's process runner does not feed). Raises when protoc cannot run or fails.
inline std::string ProtocDecodeRaw(const std::vector<uint8_t>& Bytes) {
  TTempDir Dir;
  const std::string Input = Dir.File("message.bin");
  {
    std::ofstream Out(Input, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }
  int Pipe[2];
  if (pipe(Pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, Input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  posix_spawn_file_actions_addclose(&Actions, Pipe[1]);
  char Program[] = "protoc";
  char Switch[] = "--decode_raw";
  char* Args[] = {Program, Switch, nullptr};
  pid_t Pid = -1;
  const int Spawned = posix_spawnp(&Pid, Program, &Actions, nullptr, Args, environ);
  posix_spawn_file_actions_destroy(&Actions);
  close(Pipe[1]);
  if (Spawned != 0) {
    close(Pipe[0]);
    throw std::runtime_error("protoc not found (Debian package protobuf-compiler)");
  }
  std::string Output;
  char Chunk[4096];
  ssize_t Got;
  while ((Got = read(Pipe[0], Chunk, sizeof Chunk)) > 0) Output.append(Chunk, static_cast<size_t>(Got));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) throw std::runtime_error("protoc --decode_raw failed");
  return Output;
}

}  // namespace orv::test
