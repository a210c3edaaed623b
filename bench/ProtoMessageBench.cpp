// Encode and decode of the Kroll envelope by our codec beside libprotobuf on the
// same fields (bench/KrollEnvelope.proto): a MessageWrapper carrying a 50 KB payload,
// and one carrying 200 small route entries. Goal: our decode, and our encode of the
// 200-route message, take at most libprotobuf's time; the other encode is reported.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "KrollEnvelope.pb.h"
#include "kroll/link/MessageWrapper.h"

namespace {

using namespace orv;

// The two shapes stress different paths: one large bytes field, against many small repeated
// submessages.
enum class TShape { Payload50K, Route200 };

// Every input is fixed (strings, and mt19937 seeded with 11), so each call builds the same
// message. The encode and decode benchmarks, ours and libprotobuf's, therefore work on identical
// bytes.
TMessageWrapper OurWrapper(TShape Shape) {
  TMessageWrapper W;
  W.MessageId = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
  W.MessageDateTimeUTC = 20000.5;
  W.MessageName = "SearchRxResponse";
  W.MessageVersion = "1.0";
  W.MessageOriginator = "brisq";
  W.UserAuthenticationToken = "token";
  W.IsResponse = true;
  if (Shape == TShape::Payload50K) {
    std::mt19937 Random(11);
    W.MessageContent.resize(50 * 1024);
    for (uint8_t& Byte : W.MessageContent) Byte = static_cast<uint8_t>(Random());
  } else {
    // In the route shape the content is a tiny fixed value, so the size and work come from the 200
    // route entries.
    W.MessageContent = TBytes{0x0A, 0x00};
    for (int Index = 0; Index < 200; ++Index) {
      TKeyValuePair& Pair = W.MessageRoute.emplace_back();
      // Keys and values differ per entry; for example, index 3 gives "route-key-3" and
      // "value-23757" (3 × 7919).
      Pair.Key = "route-key-" + std::to_string(Index);
      Pair.Value = "value-" + std::to_string(Index * 7919);
    }
  }
  return W;
}

// This copies every field of our wrapper into the libprotobuf message. The encryption and checksum
// fields are set explicitly to 0 or empty, since our wrapper has no source values for them here.
orvbench::MessageWrapper TheirWrapper(const TMessageWrapper& Ours) {
  orvbench::MessageWrapper W;
  W.set_messageid(Ours.MessageId);
  W.set_messagedatetimeutc(Ours.MessageDateTimeUTC);
  W.set_messagename(Ours.MessageName);
  W.set_messageversion(Ours.MessageVersion);
  W.set_messageoriginator(Ours.MessageOriginator);
  W.set_messagecontentencryptiontype(0);
  W.set_messagecontent(Ours.MessageContent.data(), Ours.MessageContent.size());
  W.set_messagetransportchecksumtype(0);
  W.set_messagetransportchecksum("");
  W.set_messagecontentchecksumtype(0);
  W.set_messagecontentchecksum("");
  for (const TKeyValuePair& Pair : Ours.MessageRoute) {
    orvbench::KeyValuePair* Entry = W.add_messageroute();
    Entry->set_key(Pair.Key);
    Entry->set_value(Pair.Value);
  }
  W.set_userauthenticationtoken(Ours.UserAuthenticationToken);
  W.set_isresponse(Ours.IsResponse);
  W.set_serializationversion(Ours.SerializationVersion);
  return W;
}

// Both sides must be timing the same bytes.
void CheckSameWireForm(const TMessageWrapper& Ours) {
  // This check runs once, before timing. Any difference stops the whole run with abort, so no
  // result compares different wire forms.
  std::string Theirs;
  TheirWrapper(Ours).SerializeToString(&Theirs);
  const TBytes Mine = Ours.Encode();
  if (Theirs != std::string(Mine.begin(), Mine.end())) {
    std::fprintf(stderr, "the two encodings differ\n");
    std::abort();
  }
}

// Size is the length from the last iteration. Every iteration encodes the same message, so
// iterations × Size is the total bytes produced.
void BM_OursEncode(benchmark::State& State, TShape Shape) {
  const TMessageWrapper W = OurWrapper(Shape);
  CheckSameWireForm(W);
  size_t Size = 0;
  for (auto _ : State) {
    TBytes Encoded = W.Encode();
    Size = Encoded.size();
    benchmark::DoNotOptimize(Encoded.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
}

// The libprotobuf message is built outside the loop, so only SerializeToString is timed.
void BM_LibprotobufEncode(benchmark::State& State, TShape Shape) {
  const orvbench::MessageWrapper W = TheirWrapper(OurWrapper(Shape));
  size_t Size = 0;
  for (auto _ : State) {
    std::string Encoded;
    W.SerializeToString(&Encoded);
    Size = Encoded.size();
    benchmark::DoNotOptimize(Encoded.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
}

// A fresh wrapper is decoded on each iteration, so allocating its strings and route vector counts
// toward the time, as it does for libprotobuf below.
void BM_OursDecode(benchmark::State& State, TShape Shape) {
  const TBytes Image = OurWrapper(Shape).Encode();
  for (auto _ : State) {
    TMessageWrapper W;
    W.Decode(Image);
    benchmark::DoNotOptimize(W.MessageRoute.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Image.size()));
}

void BM_LibprotobufDecode(benchmark::State& State, TShape Shape) {
  // libprotobuf parses the image made by our encoder; CheckSameWireForm in the encode benchmark
  // has shown that image is identical to its own.
  const TBytes Image = OurWrapper(Shape).Encode();
  for (auto _ : State) {
    orvbench::MessageWrapper W;
    if (!W.ParseFromArray(Image.data(), static_cast<int>(Image.size()))) State.SkipWithError("parse failed");
    benchmark::DoNotOptimize(W.messageroute_size());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Image.size()));
}

}  // namespace

// Each capture is named after the function and the label, for example BM_OursEncode/Payload50K.
// Our result and libprotobuf's for each operation are registered next to each other so they sit
// side by side in the output.
BENCHMARK_CAPTURE(BM_OursEncode, Payload50K, TShape::Payload50K);
BENCHMARK_CAPTURE(BM_LibprotobufEncode, Payload50K, TShape::Payload50K);
BENCHMARK_CAPTURE(BM_OursDecode, Payload50K, TShape::Payload50K);
BENCHMARK_CAPTURE(BM_LibprotobufDecode, Payload50K, TShape::Payload50K);
BENCHMARK_CAPTURE(BM_OursEncode, Route200, TShape::Route200);
BENCHMARK_CAPTURE(BM_LibprotobufEncode, Route200, TShape::Route200);
BENCHMARK_CAPTURE(BM_OursDecode, Route200, TShape::Route200);
BENCHMARK_CAPTURE(BM_LibprotobufDecode, Route200, TShape::Route200);

BENCHMARK_MAIN();
