// The CodeView records the writer adds to a dump whose module list lacks
// them: from each module's image, appended and named by its entry; damaged
// dumps and images are left as they are.

#include "runner/crash/writer/code_view_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Grows the buffer when the value would end past it, so the builders below can write fields by
// offset; skipped bytes are zero.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

class MemoryDump final : public DumpBytes {
 public:
  explicit MemoryDump(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  // A read that runs past the end fails as a whole and leaves `out` alone, which is how a
  // truncated dump shows itself.
  bool Read(uint64_t offset, void* out, size_t size) override {
    if (offset + size > bytes.size()) return false;
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  }
  bool Write(uint64_t offset, const void* data, size_t size) override {
    // A write past the end grows the buffer as it would a file, so a test sees the appended bytes.
    if (bytes.size() < offset + size) bytes.resize(offset + size);
    std::memcpy(bytes.data() + offset, data, size);
    return true;
  }
  uint64_t Size() override { return bytes.size(); }
  std::vector<uint8_t> bytes;
};

// Images by base address; reads outside them fail.
class FakeImages final : public ImageMemory {
 public:
  bool Read(uint64_t address, void* out, size_t size) override {
    for (const auto& [base, image] : images) {
      // The range must lie inside a single image: a read that starts in one and runs past its end
      // fails.
      if (address >= base && address + size <= base + image.size()) {
        std::memcpy(out, image.data() + (address - base), size);
        return true;
      }
    }
    return false;
  }
  std::map<uint64_t, std::vector<uint8_t>> images;
};

std::vector<uint8_t> Rsds(const std::string& pdb, const char* kind = "RSDS") {
  // 4 bytes of kind, 16 of GUID, 4 of age, then the name with its terminator, which the zero fill
  // supplies: "VELKO.pdb" gives 24 + 9 + 1 = 34 bytes.
  std::vector<uint8_t> record(24 + pdb.size() + 1);
  std::memcpy(record.data(), kind, 4);
  for (int i = 0; i < 16; ++i) record[4 + i] = static_cast<uint8_t>(i + 1);
  record[20] = 1;  // age
  std::memcpy(record.data() + 24, pdb.data(), pdb.size());
  return record;
}

// A PE32+ image as mapped: the debug directory at 0x1000, one CodeView
// entry whose record lies at 0x1100 (its size as given).
std::vector<uint8_t> Image(const std::vector<uint8_t>& record,
                           uint32_t declared_size) {
  std::vector<uint8_t> image(0x2000);
  Put<uint16_t>(image, 0, 0x5A4D);
  Put<uint32_t>(image, 0x3C, 0x80);
  Put<uint32_t>(image, 0x80, 0x4550);
  // The optional header follows the 4-byte signature and the 20-byte file header: 0x80 + 4 + 20 =
  // 0x98. 0x20B marks it as PE32+.
  Put<uint16_t>(image, 0x98, 0x20B);
  Put<uint32_t>(image, 0x98 + 108, 16);
  // The data directories start 112 bytes into a PE32+ optional header and take 8 bytes each. Debug
  // is index 6, so its address is at 6 * 8 = 48 and its size at 52; 28 bytes is one debug entry.
  Put<uint32_t>(image, 0x98 + 112 + 48, 0x1000);
  Put<uint32_t>(image, 0x98 + 112 + 52, 28);
  Put<uint32_t>(image, 0x1000 + 12, 2);
  // Kept apart from record.size() so that a test can declare a size that doesn't fit the bytes
  // copied below.
  Put<uint32_t>(image, 0x1000 + 16, declared_size);
  Put<uint32_t>(image, 0x1000 + 20, 0x1100);
  std::memcpy(image.data() + 0x1100, record.data(), record.size());
  return image;
}

// A dump whose module list names the modules at these bases, each with the
// CodeView location given (0, 0: none).
std::vector<uint8_t> Dump(const std::vector<uint64_t>& bases,
                          uint32_t given_size = 0) {
  // The 32-byte header and one 12-byte stream directory entry end at 44; the module list starts at
  // 48.
  std::vector<uint8_t> dump(32 + 12);
  Put<uint32_t>(dump, 0, 0x504D444D);
  Put<uint32_t>(dump, 8, 1);
  Put<uint32_t>(dump, 12, 32);
  const size_t list = 48;
  Put<uint32_t>(dump, 32, 4);
  // The stream is a u32 count and 108 bytes per module, so one module makes 112.
  Put<uint32_t>(dump, 36, static_cast<uint32_t>(4 + 108 * bases.size()));
  Put<uint32_t>(dump, 40, list);
  Put<uint32_t>(dump, list, static_cast<uint32_t>(bases.size()));
  for (size_t i = 0; i < bases.size(); ++i) {
    Put<uint64_t>(dump, list + 4 + 108 * i, bases[i]);
    // Within a module entry the CodeView location is its size at 76 and its file offset at 80.
    Put<uint32_t>(dump, list + 4 + 108 * i + 76, given_size);
    Put<uint32_t>(dump, list + 4 + 108 * i + 80, given_size ? 8 : 0);
  }
  // Three modules end at 48 + 4 + 324 = 376, so this makes 377 bytes and a record appended right
  // there would be misaligned.
  dump.resize(list + 4 + 108 * bases.size() + 1);  // an odd end
  return dump;
}

// Follows the module's location to the bytes it names; a size of 0 means no record and gives an
// empty vector.
std::vector<uint8_t> RecordOf(const std::vector<uint8_t>& dump, int module) {
  uint32_t location[2];
  std::memcpy(location, dump.data() + 48 + 4 + 108 * module + 76, 8);
  if (location[0] == 0) return {};
  return std::vector<uint8_t>(dump.begin() + location[1],
                              dump.begin() + location[1] + location[0]);
}

TEST(CodeViewRecordsTest, EachModuleGetsTheRecordOfItsImage) {
  FakeImages images;
  const auto velko = Rsds("VELKO.pdb");
  const auto engine = Rsds("flutter_windows.pdb");
  images.images[0x140000000] = Image(velko, velko.size());
  images.images[0x300000000] = Image(engine, engine.size());
  // Placed between two good modules, so the test also shows that an image without a record doesn't
  // end the run for those after it.
  images.images[0x170000000] = std::vector<uint8_t>(0x1000);  // no PE
  MemoryDump dump(Dump({0x140000000, 0x170000000, 0x300000000}));
  EXPECT_EQ(AddCodeViewRecords(dump, images), 2);
  EXPECT_EQ(RecordOf(dump.bytes, 0), velko);
  EXPECT_EQ(RecordOf(dump.bytes, 1), std::vector<uint8_t>());
  EXPECT_EQ(RecordOf(dump.bytes, 2), engine);
  uint32_t first[2];
  std::memcpy(first, dump.bytes.data() + 48 + 4 + 76, 8);
  // Holds only if the odd end was padded before the record was appended.
  EXPECT_EQ(first[1] % 4, 0u);
  // Run again: every module has its record, nothing changes.
  const auto once = dump.bytes;
  // The two filled entries are skipped, and the middle module's image still yields nothing, so the
  // count is 0.
  EXPECT_EQ(AddCodeViewRecords(dump, images), 0);
  EXPECT_EQ(dump.bytes, once);
}

// The dump is sound here and only the image is bad. Comparing all the bytes also catches a record
// appended without being named.
TEST(CodeViewRecordsTest, DamagedImagesGiveNoRecord) {
  const auto velko = Rsds("VELKO.pdb");
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
  };
  std::vector<uint8_t> cut = Image(velko, velko.size());
  // Headers and debug directory stay readable; only the 34-byte record at 0x1100 is cut, after 10
  // bytes.
  cut.resize(0x1100 + 10);  // the record runs past the image
  // A size of 20 ends before the age, short of the 24 fixed bytes; 0x10000 is above
  // kMaxCodeViewRecordBytes.
  const std::vector<Case> cases = {
      {"truncated record", Image(velko, 20)},
      {"oversized record", Image(velko, 0x10000)},
      {"record of another type", Image(Rsds("VELKO.pdb", "NB10"), 33)},
      {"image cut inside the record", cut},
  };
  for (const Case& c : cases) {
    FakeImages images;
    images.images[0x140000000] = c.image;
    MemoryDump dump(Dump({0x140000000}));
    const auto before = dump.bytes;
    EXPECT_EQ(AddCodeViewRecords(dump, images), 0) << c.name;
    EXPECT_EQ(dump.bytes, before) << c.name;
  }
}

// The image is sound here, so a result of 0 comes from the dump alone.
TEST(CodeViewRecordsTest, DamagedDumpsAreLeftAsTheyAre) {
  FakeImages images;
  const auto velko = Rsds("VELKO.pdb");
  images.images[0x140000000] = Image(velko, velko.size());
  std::vector<uint8_t> huge_count = Dump({0x140000000});
  // The count multiplied by 108 no longer fits 32 bits, so a size check done in 32 bits could be
  // fooled.
  Put<uint32_t>(huge_count, 48, 0xFFFFFFFF);
  std::vector<uint8_t> short_stream = Dump({0x140000000});
  // One module needs 112 bytes, so a stream of 100 ends inside its entry.
  Put<uint32_t>(short_stream, 36, 100);
  std::vector<uint8_t> truncated = Dump({0x140000000});
  // Header and directory survive, but the module entry, from 52 to 160, is cut.
  truncated.resize(100);
  std::vector<uint8_t> not_a_dump = Dump({0x140000000});
  Put<uint32_t>(not_a_dump, 0, 0x4D44504D);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"huge module count", huge_count},
      {"module list shorter than its count", short_stream},
      {"truncated", truncated},
      {"not a minidump", not_a_dump},
      {"module with a record already", Dump({0x140000000}, 30)},
  };
  for (const auto& [name, bytes] : cases) {
    MemoryDump dump(bytes);
    EXPECT_EQ(AddCodeViewRecords(dump, images), 0) << name;
    EXPECT_EQ(dump.bytes, bytes) << name;
  }
}

// Checks the reader against an image the linker made and Windows mapped, not the layout built by
// hand above.
TEST(CodeViewRecordsTest, ReadsTheRecordOfThisProgramsOwnImage) {
  ProcessImages self(GetCurrentProcess());
  uint8_t record[kMaxCodeViewRecordBytes];
  const size_t size = ReadImageCodeView(
      self, reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr)), record);
  // More than the 24 fixed bytes means that a name follows.
  ASSERT_GT(size, 24u);
  EXPECT_EQ(std::memcmp(record, "RSDS", 4), 0);
  // Compares the whole stored name, so this program must be linked with a bare PDB file name,
  // without a folder.
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 24),
               "runner_code_view_test.pdb");
}

}  // namespace
