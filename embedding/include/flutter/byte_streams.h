// Bounds-checked byte streams for the message codecs.
//
// ByteStreamReader walks a borrowed message and never reads past its end: every
// read checks the bytes left first and, when they do not suffice, sets the
// reader's failed flag and reports false (or yields zero) instead of reading. A
// codec extension that meets a payload it cannot accept calls Fail() so that
// the whole message is rejected. Once failed, a reader stays failed and every
// further read fails too, so a decoder may check failed() once at the end.
//
// ByteStreamWriter appends to a caller-owned vector that holds the message from
// its first byte, so alignment padding is counted from the start of the
// message.
//
// Example:
//   std::vector<uint8_t> bytes;
//   flutter::ByteStreamWriter writer(&bytes);
//   writer.WriteByte(6);
//   writer.WriteAlignment(8);
//   writer.WriteDouble(1.5);
//
//   flutter::ByteStreamReader reader(bytes.data(), bytes.size());
//   uint8_t type = 0;
//   double value = 0;
//   if (reader.ReadByte(&type) && reader.ReadAlignment(8) &&
//       reader.ReadDouble(&value)) { ... }
//
// Neither class is thread-safe; each is used by one decode or encode at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace flutter {

class ByteStreamReader {
 public:
  // `bytes` (may be null when `size` is 0) must outlive the reader.
  ByteStreamReader(const uint8_t* bytes, size_t size);

  ByteStreamReader(const ByteStreamReader&) = delete;
  ByteStreamReader& operator=(const ByteStreamReader&) = delete;

  // Each read returns false, sets failed() and leaves `out` unchanged when the
  // message has too few bytes left (or the reader has failed before).
  bool ReadByte(uint8_t* out) {
    const uint8_t* byte = Take(1);
    if (byte == nullptr) return false;
    *out = *byte;
    return true;
  }
  bool ReadBytes(uint8_t* out, size_t count) {
    const uint8_t* start = Take(count);
    if (start == nullptr) return false;
    if (count > 0) std::memcpy(out, start, count);
    return true;
  }
  bool ReadInt32(int32_t* out) { return ReadRaw(out); }  // little-endian
  bool ReadInt64(int64_t* out) { return ReadRaw(out); }  // little-endian
  bool ReadFloat(float* out) { return ReadRaw(out); }    // IEEE 754, LE
  bool ReadDouble(double* out) { return ReadRaw(out); }  // IEEE 754, LE
  // Skips padding up to the next multiple of `alignment` (a power of two),
  // counted from the start of the message.
  bool ReadAlignment(size_t alignment);

  // Returns a pointer to the next `count` bytes and moves past them, or null
  // (and fails) when fewer remain. Valid as long as the message is.
  const uint8_t* Take(size_t count) {
    if (failed_ || count > size_ - position_) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* start = bytes_ + position_;
    position_ += count;
    return start;
  }

  // Marks the message as undecodable.
  void Fail() { failed_ = true; }
  bool failed() const { return failed_; }

  size_t position() const { return position_; }
  size_t remaining() const { return size_ - position_; }

  // Nesting bookkeeping for recursive decoders: EnterNested() fails the reader
  // and returns false once `limit` levels are open, so that a hostile message
  // cannot exhaust the stack. Every successful EnterNested() is paired with
  // LeaveNested().
  bool EnterNested(size_t limit) {
    if (failed_ || depth_ >= limit) {
      failed_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  void LeaveNested() { --depth_; }
  size_t depth() const { return depth_; }

  // Bookkeeping for collections, so that decoding never reserves memory that
  // the message's bytes cannot fill. A list or map declares with
  // ExpectValues() how many values it is about to read; every value takes at
  // least its type byte, and the values still due from all open collections
  // need bytes of their own, so ExpectValues() fails the reader when the bytes
  // left cannot hold them all. Each value read is taken off the count with
  // StartValue() (ReadValue does this). A collection may then reserve room
  // for every declared value: together the reservations of a whole decode
  // never exceed the length of the message in values.
  bool ExpectValues(size_t count);
  void StartValue() {
    if (pending_values_ > 0) --pending_values_;
  }

 private:
  template <typename T>
  bool ReadRaw(T* out) {
    return ReadBytes(reinterpret_cast<uint8_t*>(out), sizeof(T));
  }

  const uint8_t* bytes_;
  size_t size_;
  size_t position_ = 0;
  size_t depth_ = 0;
  size_t pending_values_ = 0;  // declared by open collections, not yet read
  bool failed_ = false;
};

class ByteStreamWriter {
 public:
  // Appends to `buffer`, which must outlive the writer. The buffer's first byte
  // is the first byte of the message (alignment is counted from it).
  explicit ByteStreamWriter(std::vector<uint8_t>* buffer);

  ByteStreamWriter(const ByteStreamWriter&) = delete;
  ByteStreamWriter& operator=(const ByteStreamWriter&) = delete;

  void WriteByte(uint8_t byte) { buffer_->push_back(byte); }
  void WriteBytes(const uint8_t* bytes, size_t count) {
    if (count > 0) buffer_->insert(buffer_->end(), bytes, bytes + count);
  }
  void WriteInt32(int32_t value) { WriteRaw(value); }  // little-endian
  void WriteInt64(int64_t value) { WriteRaw(value); }  // little-endian
  void WriteFloat(float value) { WriteRaw(value); }    // IEEE 754, LE
  void WriteDouble(double value) { WriteRaw(value); }  // IEEE 754, LE
  // Writes zero bytes up to the next multiple of `alignment` (a power of two),
  // counted from the start of the message.
  void WriteAlignment(size_t alignment);

  size_t position() const { return buffer_->size(); }

 private:
  template <typename T>
  void WriteRaw(T value) {
    WriteBytes(reinterpret_cast<const uint8_t*>(&value), sizeof(T));
  }

  std::vector<uint8_t>* buffer_;
};

}  // namespace flutter
