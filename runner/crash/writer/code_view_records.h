// Puts each module's CodeView record (its debug identifier: GUID, age, PDB
// name) into a written minidump where the dump writer left it out.
//
// Windows' dbghelp copies the record of every module into the dump's module
// list; Wine's leaves it empty, and without it no symbol store or crash
// service finds a module's symbols. The record is read from the module's
// image in the crashed process (its debug directory), appended to the dump
// and named by the module's entry. Modules whose entry already names a
// record, or whose image carries none, stay as they are. Nothing is
// allocated: the dump and the images are read in small fixed pieces, so the
// crashed process itself can run it.
//
//   DumpFile file(handle);          // the dump, opened for reading and writing
//   ProcessImages images(process);  // the crashed process's memory
//   AddCodeViewRecords(file, images);
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Where the bytes come from and go to, so tests can hand in memory.
class DumpBytes {
 public:
  virtual ~DumpBytes() = default;
  virtual bool Read(uint64_t offset, void* out, size_t size) = 0;
  virtual bool Write(uint64_t offset, const void* data, size_t size) = 0;
  virtual uint64_t Size() = 0;
};

class ImageMemory {
 public:
  virtual ~ImageMemory() = default;
  virtual bool Read(uint64_t address, void* out, size_t size) = 0;
};

// A dump file opened with GENERIC_READ | GENERIC_WRITE.
class DumpFile final : public DumpBytes {
 public:
  explicit DumpFile(HANDLE file) : file_(file) {}
  bool Read(uint64_t offset, void* out, size_t size) override;
  bool Write(uint64_t offset, const void* data, size_t size) override;
  uint64_t Size() override;

 private:
  HANDLE file_;
};

// The memory of a process, read with ReadProcessMemory.
class ProcessImages final : public ImageMemory {
 public:
  explicit ProcessImages(HANDLE process) : process_(process) {}
  bool Read(uint64_t address, void* out, size_t size) override;

 private:
  HANDLE process_;
};

// The most a record may take (a PDB path of MAX_PATH characters in UTF-8 is
// far less); a larger one is left out.
constexpr size_t kMaxCodeViewRecordBytes = 4096;

// Copies the CodeView record of the PE image at `base` into `out` (of
// kMaxCodeViewRecordBytes); returns its size, 0 when the image has none or
// its headers cannot be read.
size_t ReadImageCodeView(ImageMemory& memory, uint64_t base, uint8_t* out);

// Returns how many records were added; stops at the first damaged piece of
// the dump (a dump it cannot read is left as it is).
int AddCodeViewRecords(DumpBytes& dump, ImageMemory& memory);
