/*
 * Gives the modules listed in a minidump the CodeView records they lack, taken from the images in
 * a process's memory. AddCodeViewRecords walks the dump's module list, has ReadImageCodeView
 * follow the PE headers of each image without a record, and appends what it finds to the dump. The
 * module's entry is then pointed at the new bytes. Dump and memory are reached through the
 * DumpBytes and ImageMemory interfaces, which DumpFile and ProcessImages implement over Win32
 * handles.
 */
#include "runner/crash/writer/code_view_records.h"

#include <cstring>

namespace {

constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kModuleListStream = 4;
// This cap and the next bound the loops when a damaged dump holds absurd counts.
constexpr uint32_t kMaxStreams = 4096;
constexpr uint32_t kMaxModules = 65536;
constexpr uint64_t kModuleEntrySize = 108;
constexpr uint64_t kModuleCvRecord = 76;  // MINIDUMP_LOCATION_DESCRIPTOR
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr size_t kDebugEntrySize = 28;
constexpr uint32_t kMaxDebugEntries = 64;
constexpr size_t kCodeViewHeaderSize = 24;  // "RSDS", GUID, age

// An array passed as `out` keeps its type in T, so sizeof(T) covers all of it: uint32_t[4] reads
// 16 bytes.
template <typename T>
bool ReadValue(ImageMemory& memory, uint64_t address, T* out) {
  return memory.Read(address, out, sizeof(T));
}

template <typename T>
bool ReadValue(DumpBytes& dump, uint64_t offset, T* out) {
  return dump.Read(offset, out, sizeof(T));
}

// A file position for ReadFile and WriteFile.
OVERLAPPED At(uint64_t offset) {
  // The offset is split into halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// The module list stream's location, or false.
bool FindModuleList(DumpBytes& dump, uint32_t* rva, uint32_t* size) {
  uint32_t header[4] = {};  // signature, version, streams, directory
  if (!ReadValue(dump, 0, &header) || header[0] != kMinidumpSignature ||
      header[2] > kMaxStreams) {
    return false;
  }
  for (uint32_t index = 0; index < header[2]; ++index) {
    uint32_t entry[3] = {};  // type, size, rva
    // Directory entries are 12 bytes each; the sum is 64-bit, so a large directory offset cannot
    // wrap around.
    if (!ReadValue(dump, uint64_t{header[3]} + 12ull * index, &entry)) {
      return false;
    }
    if (entry[0] == kModuleListStream) {
      *size = entry[1];
      *rva = entry[2];
      return true;
    }
  }
  return false;
}

}  // namespace

bool DumpFile::Read(uint64_t offset, void* out, size_t size) {
  OVERLAPPED at = At(offset);
  DWORD read = 0;
  // A short read, as at the end of the file, counts as a failure.
  return ReadFile(file_, out, static_cast<DWORD>(size), &read, &at) &&
         read == size;
}

bool DumpFile::Write(uint64_t offset, const void* data, size_t size) {
  OVERLAPPED at = At(offset);
  DWORD written = 0;
  return WriteFile(file_, data, static_cast<DWORD>(size), &written, &at) &&
         written == size;
}

uint64_t DumpFile::Size() {
  LARGE_INTEGER size = {};
  return GetFileSizeEx(file_, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

bool ProcessImages::Read(uint64_t address, void* out, size_t size) {
  SIZE_T read = 0;
  return ReadProcessMemory(process_, reinterpret_cast<const void*>(address),
                           out, size, &read) &&
         read == size;
}

// Returns the record's size, or 0 when there is none to use. `out` needs room for
// kMaxCodeViewRecordBytes and may be overwritten even when 0 is returned.
size_t ReadImageCodeView(ImageMemory& memory, uint64_t base, uint8_t* out) {
  uint16_t mz = 0;
  uint32_t pe = 0;
  uint32_t signature = 0;
  uint16_t magic = 0;
  if (!ReadValue(memory, base, &mz) || mz != 0x5A4D ||
      !ReadValue(memory, base + 0x3C, &pe) ||
      !ReadValue(memory, base + pe, &signature) || signature != 0x4550 ||
      !ReadValue(memory, base + pe + 24, &magic) || magic != 0x20B) {
    return 0;
  }
  const uint64_t optional = base + pe + 24;
  uint32_t directory_count = 0;
  uint32_t debug[2] = {};  // RVA, size of the debug directory
  // The debug directory is number 6, so at least 7 must exist; at 8 bytes each it lies at 112 + 48
  // = 160 in the PE32+ optional header.
  if (!ReadValue(memory, optional + 108, &directory_count) ||
      directory_count <= 6 ||
      !ReadValue(memory, optional + 112 + 8 * 6, &debug)) {
    return 0;
  }
  const uint32_t entries = debug[1] / kDebugEntrySize;
  for (uint32_t index = 0; index < entries && index < kMaxDebugEntries;
       ++index) {
    uint32_t entry[7] = {};
    if (!ReadValue(memory, base + debug[0] + kDebugEntrySize * index, &entry)) {
      return 0;
    }
    const uint32_t type = entry[3];
    const uint32_t size = entry[4];
    const uint32_t rva = entry[5];
    if (type != kDebugTypeCodeView) continue;
    // The first CodeView entry decides: if it is unusable, later ones are not tried. An rva of 0
    // means its data is not mapped into the image.
    if (size < kCodeViewHeaderSize || size > kMaxCodeViewRecordBytes ||
        rva == 0 || !memory.Read(base + rva, out, size) ||
        std::memcmp(out, "RSDS", 4) != 0) {
      return 0;
    }
    return size;
  }
  return 0;
}

// Returns how many modules gained a record. A failed dump access ends the loop, but records added
// before it stay and are counted.
int AddCodeViewRecords(DumpBytes& dump, ImageMemory& memory) {
  uint32_t list = 0;
  uint32_t list_size = 0;
  uint32_t count = 0;
  if (!FindModuleList(dump, &list, &list_size) ||
      !ReadValue(dump, list, &count) || count > kMaxModules ||
      4 + count * kModuleEntrySize > list_size) {
    return 0;
  }
  uint8_t record[kMaxCodeViewRecordBytes];
  int added = 0;
  for (uint32_t index = 0; index < count; ++index) {
    const uint64_t entry = list + 4 + index * kModuleEntrySize;
    uint64_t base = 0;
    uint32_t location[2] = {};  // size, rva
    if (!ReadValue(dump, entry, &base) ||
        !ReadValue(dump, entry + kModuleCvRecord, &location)) {
      return added;
    }
    if (location[0] != 0) continue;  // the writer gave it one
    const size_t size = ReadImageCodeView(memory, base, record);
    if (size == 0) continue;
    // Appended at the end, 4-byte aligned, as the writer lays out data.
    const uint64_t end = dump.Size();
    // Rounds up to a multiple of 4: an end of 1001 gives 1004 with 3 zero bytes between, while
    // 1000 stays.
    const uint64_t at = (end + 3) & ~uint64_t{3};
    if (at + size > 0xFFFFFFFFull) return added;  // beyond a 32-bit RVA
    static const uint8_t kZeros[3] = {};
    location[0] = static_cast<uint32_t>(size);
    location[1] = static_cast<uint32_t>(at);
    // The entry is patched last, so a failure while appending leaves it without a record instead
    // of pointing at incomplete data.
    if ((at > end && !dump.Write(end, kZeros, at - end)) ||
        !dump.Write(at, record, size) ||
        !dump.Write(entry + kModuleCvRecord, location, sizeof(location))) {
      return added;
    }
    ++added;
  }
  return added;
}
