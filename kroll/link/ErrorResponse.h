#pragma once
// TErrorResponse ("Kroll.Common.KxProto.Messages.ErrorResponse"): Kroll's answer when
// it refuses a request. Follows the per-message contract of cProtoMessage.h.

#include <cstdint>
#include <memory>
#include <string>

#include "kroll/link/cProtoMessage.h"

namespace orv {

class TErrorResponse final : public TProtoMessage {
 public:
  std::string OriginalMessageName;     // 1
  std::string OriginalMessageVersion;  // 2
  int32_t ErrorNumber = 0;             // 3
  std::string ErrorMessage;            // 4

  static std::unique_ptr<TProtoMessage> Make();
  static void RegisterMessageUnit();
  std::string NameOfProtoMessage() const override;
  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override;
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override;
};

}  // namespace orv
