#pragma once
// TPingResponse ("Kroll.Common.KxProto.Messages.PingResponse"): one half of the ping pair. Follows
// the per-message contract of cProtoMessage.h.

#include <cstdint>
#include <memory>
#include <string>

#include "core/MiscUtils.h"
#include "kroll/link/cProtoMessage.h"

namespace orv {

class TPingResponse final : public TProtoMessage {
 public:
  std::string Value;  // 1
  TBytes ValueBytes;  // 2

  static std::unique_ptr<TProtoMessage> Make();
  static void RegisterMessageUnit();
  std::string NameOfProtoMessage() const override;
  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override;
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override;
};

}  // namespace orv
