#include "flutter/standard_codec_serializer.h"

#include <gtest/gtest.h>

#include "flutter/standard_message_codec.h"

namespace flutter {
namespace {

TEST(StandardMessageCodecTest, Placeholder) {
  const auto& codec = StandardMessageCodec::GetInstance();
  auto bytes = codec.EncodeMessage(EncodableValue(1));
  ASSERT_TRUE(codec.DecodeMessage(*bytes));
}

}  // namespace
}  // namespace flutter
