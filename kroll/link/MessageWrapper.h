#pragma once
// TMessageWrapper ("Kroll.Common.KxProto.Messages.MessageWrapper"): the envelope of
// every Kroll frame; MessageContent carries the encoded request or answer and
// MessageName its wire name. Owns its route entries. Follows the per-message contract
// of cProtoMessage.h.
//
// The frame itself (a 4-byte little-endian length, then the encoded wrapper) is read
// and written by the Kroll client, not here.

#include <cstdint>
#include <memory>
#include <string>

#include "core/MiscUtils.h"
#include "kroll/link/KeyValuePair.h"
#include "kroll/link/cProtoMessage.h"

namespace orv {

// Carried for the peer; nothing in this system encrypts or checksums content.
enum class TContentEncryptionType : uint8_t {
  ContentEncryptionTypeNone = 0,
  ContentEncryptionTypeAES256CBC = 1,
  ContentEncryptionTypeAES128CBC = 2,
};

enum class TContentChecksumType : uint8_t {
  ContentChecksumTypeNone = 0,
  ContentChecksumTypeHMACSHA1 = 1,
  ContentChecksumTypeHMACSHA256 = 2,
  ContentChecksumTypeHMACSHA384 = 3,
  ContentChecksumTypeHMACSHA512 = 4,
};

class TMessageWrapper final : public TProtoMessage {
 public:
  std::string MessageId;                // 1
  double MessageDateTimeUTC = 0.0;      // 2
  std::string MessageName;              // 3
  std::string MessageVersion;           // 4
  std::string MessageOriginator;        // 5
  TContentEncryptionType MessageContentEncryptionType =
      TContentEncryptionType::ContentEncryptionTypeNone;  // 6
  TBytes MessageContent;                                  // 7
  TContentChecksumType MessageTransportChecksumType =
      TContentChecksumType::ContentChecksumTypeNone;      // 8
  TBytes MessageTransportChecksum;                        // 9
  TContentChecksumType MessageContentChecksumType =
      TContentChecksumType::ContentChecksumTypeNone;      // 10
  TBytes MessageContentChecksum;                          // 11
  TDynArrayKeyValuePair MessageRoute;                     // 12
  std::string UserAuthenticationToken;                    // 13
  bool IsResponse = false;                                // 14
  int32_t SerializationVersion = 1;                       // 15

  static std::unique_ptr<TProtoMessage> Make();
  static void RegisterMessageUnit();
  std::string NameOfProtoMessage() const override;
  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override;
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override;
};

}  // namespace orv
