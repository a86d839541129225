#include "flutter/byte_streams.h"

#include <cstring>

namespace flutter {

namespace {

// Every value on the wire is little-endian. The Windows and Linux targets are
// little-endian too, so a byte copy is the conversion; a big-endian port would
// swap here.
static_assert(sizeof(float) == 4 && sizeof(double) == 8,
              "IEEE 754 single and double precision expected");

}  // namespace

ByteStreamReader::ByteStreamReader(const uint8_t* bytes, size_t size)
    : bytes_(bytes), size_(bytes ? size : 0) {}

const uint8_t* ByteStreamReader::Take(size_t count) {
  if (failed_ || count > remaining()) {
    failed_ = true;
    return nullptr;
  }
  const uint8_t* start = bytes_ + position_;
  position_ += count;
  return start;
}

bool ByteStreamReader::ReadBytes(uint8_t* out, size_t count) {
  const uint8_t* start = Take(count);
  if (start == nullptr) return false;
  if (count > 0) std::memcpy(out, start, count);
  return true;
}

bool ByteStreamReader::ReadByte(uint8_t* out) { return ReadBytes(out, 1); }

bool ByteStreamReader::ReadInt32(int32_t* out) {
  return ReadBytes(reinterpret_cast<uint8_t*>(out), sizeof(*out));
}

bool ByteStreamReader::ReadInt64(int64_t* out) {
  return ReadBytes(reinterpret_cast<uint8_t*>(out), sizeof(*out));
}

bool ByteStreamReader::ReadFloat(float* out) {
  return ReadBytes(reinterpret_cast<uint8_t*>(out), sizeof(*out));
}

bool ByteStreamReader::ReadDouble(double* out) {
  return ReadBytes(reinterpret_cast<uint8_t*>(out), sizeof(*out));
}

bool ByteStreamReader::ReadAlignment(size_t alignment) {
  const size_t padding = (alignment - position_ % alignment) % alignment;
  return Take(padding) != nullptr;
}

bool ByteStreamReader::EnterNested(size_t limit) {
  if (failed_ || depth_ >= limit) {
    failed_ = true;
    return false;
  }
  ++depth_;
  return true;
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

void ByteStreamWriter::WriteByte(uint8_t byte) { buffer_->push_back(byte); }

void ByteStreamWriter::WriteBytes(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  buffer_->insert(buffer_->end(), bytes, bytes + count);
}

void ByteStreamWriter::WriteInt32(int32_t value) {
  WriteBytes(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
}

void ByteStreamWriter::WriteInt64(int64_t value) {
  WriteBytes(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
}

void ByteStreamWriter::WriteFloat(float value) {
  WriteBytes(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
}

void ByteStreamWriter::WriteDouble(double value) {
  WriteBytes(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
}

void ByteStreamWriter::WriteAlignment(size_t alignment) {
  const size_t padding = (alignment - buffer_->size() % alignment) % alignment;
  buffer_->insert(buffer_->end(), padding, 0);
}

}  // namespace flutter
