#include "flutter/byte_streams.h"

namespace flutter {

namespace {

// Every value on the wire is little-endian. The Windows and Linux targets are
// little-endian too, so a byte copy is the conversion; a big-endian port would
// swap in ReadRaw and WriteRaw.
static_assert(sizeof(float) == 4 && sizeof(double) == 8,
              "IEEE 754 single and double precision expected");

}  // namespace

ByteStreamReader::ByteStreamReader(const uint8_t* bytes, size_t size)
    : bytes_(bytes), size_(bytes ? size : 0) {}

bool ByteStreamReader::ReadAlignment(size_t alignment) {
  const size_t padding = (alignment - position_ % alignment) % alignment;
  return Take(padding) != nullptr;
}

bool ByteStreamReader::ExpectValues(size_t count) {
  const size_t left = remaining();
  if (failed_ || pending_values_ > left || count > left - pending_values_) {
    failed_ = true;
    return false;
  }
  pending_values_ += count;
  return true;
}

ByteStreamWriter::ByteStreamWriter(std::vector<uint8_t>* buffer)
    : buffer_(buffer) {}

void ByteStreamWriter::WriteAlignment(size_t alignment) {
  const size_t padding = (alignment - buffer_->size() % alignment) % alignment;
  buffer_->insert(buffer_->end(), padding, 0);
}

}  // namespace flutter
