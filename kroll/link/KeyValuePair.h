#pragma once
// TKeyValuePair ("Kroll.Common.KxProto.Messages.KeyValuePair"): one route entry of
// the envelope. Follows the per-message contract of cProtoMessage.h.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kroll/link/cProtoMessage.h"

namespace orv {

class TKeyValuePair final : public TProtoMessage {
 public:
  std::string Key;    // 1
  std::string Value;  // 2

  static std::unique_ptr<TProtoMessage> Make();
  static void RegisterMessageUnit();
  std::string NameOfProtoMessage() const override;
  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override;
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override;
};

using TDynArrayKeyValuePair = std::vector<TKeyValuePair>;

}  // namespace orv
