// Outside JSON whose object keys were chosen to collide, against the same shape with
// ordinary keys, read by ParseJsonText into ordered objects.
// Goal: 9 objects of 10,000 colliding keys cost at most three times 9 objects of other keys.
//
// The colliding keys are six characters long and all fall into one bucket of a
// std::unordered_map<std::string, ...> holding 10,000 elements under std::hash (the
// library's fixed-seed hash): the keys a sender can find offline for an index built that
// way. They are found once at start by trying six-character keys in order, within a bound.
//
// BM_JsonCollidingKeys: each iteration parses the text of colliding keys and the text of
// ordinary keys once, timing each by the thread's CPU time. Counters: colliding_ms and
// ordinary_ms (per parse), and ratio = colliding_ms / ordinary_ms.

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/JsonText.h"

namespace {

using namespace orv;

constexpr size_t kKeys = 10000;
constexpr int kObjects = 9;
constexpr size_t kKeyLength = 6;
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

double ThreadCpuMs() {
  timespec Now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
  return static_cast<double>(Now.tv_sec) * 1e3 + static_cast<double>(Now.tv_nsec) / 1e6;
}

// The six-character key numbered Index (in base 62 over kAlphabet).
void KeyOf(uint64_t Index, char (&Key)[kKeyLength]) {
  for (size_t Place = kKeyLength; Place-- > 0;) {
    Key[Place] = kAlphabet[Index % kAlphabet.size()];
    Index /= kAlphabet.size();
  }
}

// The bucket count of an unordered_map of strings filled one by one to kKeys elements.
size_t BucketCountAtFull() {
  std::unordered_map<std::string, size_t> Map;
  char Key[kKeyLength];
  for (size_t Index = 0; Index < kKeys; ++Index) {
    KeyOf(Index, Key);
    Map.try_emplace(std::string(Key, kKeyLength), Index);
  }
  return Map.bucket_count();
}

// kKeys six-character keys whose std::hash falls into one bucket of BucketCount; empty
// when they are not found within a bound of a hundred times the tries expected.
std::vector<std::string> CollidingKeys(size_t BucketCount) {
  std::vector<std::string> Keys;
  const std::hash<std::string_view> Hash;
  char Key[kKeyLength];
  KeyOf(0, Key);
  const size_t Target = Hash(std::string_view(Key, kKeyLength)) % BucketCount;
  const uint64_t Bound = uint64_t{100} * kKeys * BucketCount;
  for (uint64_t Index = 0; Index < Bound && Keys.size() < kKeys; ++Index) {
    KeyOf(Index, Key);
    const std::string_view Candidate(Key, kKeyLength);
    if (Hash(Candidate) % BucketCount == Target) Keys.emplace_back(Candidate);
  }
  if (Keys.size() < kKeys) Keys.clear();
  return Keys;
}

// The first kKeys six-character keys in order: keys as a sender would usually name them.
std::vector<std::string> OrdinaryKeys() {
  std::vector<std::string> Keys;
  char Key[kKeyLength];
  for (size_t Index = 0; Index < kKeys; ++Index) {
    KeyOf(Index, Key);
    Keys.emplace_back(Key, kKeyLength);
  }
  return Keys;
}

// [{"key":0,...},...]: kObjects objects, each of all the keys.
std::string ObjectsOf(const std::vector<std::string>& Keys) {
  std::string Object = "{";
  for (size_t Index = 0; Index < Keys.size(); ++Index)
    Object += (Index ? ",\"" : "\"") + Keys[Index] + "\":0";
  Object += "}";
  std::string Text = "[";
  for (int Index = 0; Index < kObjects; ++Index) Text += (Index ? "," : "") + Object;
  return Text + "]";
}

// CPU milliseconds of one parse of Text; negative when the text was refused.
double ParseMs(const std::string& Text) {
  const double Start = ThreadCpuMs();
  const nlohmann::ordered_json Value = ParseJsonText(Text);
  const double Spent = ThreadCpuMs() - Start;
  benchmark::DoNotOptimize(Value);
  return Value.is_discarded() || Value.size() != kObjects ? -1 : Spent;
}

// The two texts, made once for every repetition; the colliding one empty when its keys
// were not found.
struct TTexts {
  std::string Colliding;
  std::string Ordinary;
  double SearchMs = 0;
};

const TTexts& Texts() {
  static const TTexts Made = [] {
    TTexts Texts;
    const double Start = ThreadCpuMs();
    const std::vector<std::string> Colliding = CollidingKeys(BucketCountAtFull());
    Texts.SearchMs = ThreadCpuMs() - Start;
    if (!Colliding.empty()) Texts.Colliding = ObjectsOf(Colliding);
    Texts.Ordinary = ObjectsOf(OrdinaryKeys());
    return Texts;
  }();
  return Made;
}

void BM_JsonCollidingKeys(benchmark::State& State) {
  const std::string& CollidingText = Texts().Colliding;
  const std::string& OrdinaryText = Texts().Ordinary;
  if (CollidingText.empty()) {
    State.SkipWithError("no colliding keys found within the bound");
    return;
  }
  double CollidingMs = 0, OrdinaryMs = 0;
  for (auto _ : State) {
    const double One = ParseMs(CollidingText);
    const double Other = ParseMs(OrdinaryText);
    if (One < 0 || Other < 0) {
      State.SkipWithError("a text was refused");
      return;
    }
    CollidingMs += One;
    OrdinaryMs += Other;
  }
  const auto Iterations = static_cast<double>(State.iterations());
  State.counters["colliding_ms"] = CollidingMs / Iterations;
  State.counters["ordinary_ms"] = OrdinaryMs / Iterations;
  State.counters["ratio"] = OrdinaryMs > 0 ? CollidingMs / OrdinaryMs : 0;
  State.counters["key_search_ms"] = Texts().SearchMs;
  State.counters["text_kb"] = static_cast<double>(CollidingText.size()) / 1024;
}

BENCHMARK(BM_JsonCollidingKeys)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
