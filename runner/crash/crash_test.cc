// The crash reporting parts that need no crash: which dumps a new one prunes,
// the bounds of the crash line, and the hand-over of a request to a writer.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pruning.h"
#include "report_line.h"
#include "request.h"
#include "request_handover.h"
#include "request_view.h"
#include "unique_handle.h"

namespace {

// Times count in units of 100 nanoseconds, ten million to the second.
constexpr uint64_t kSecond = 10000000;
// Large enough that taking an hour off stays far from zero; these times are unsigned and would
// wrap.
constexpr uint64_t kNow = uint64_t{13400000000} * kSecond;

// The tests compare which names were chosen, not the order they come in.
std::vector<std::wstring> Sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Twelve dumps, one a second, the newest at kNow - 1 s: VELKO-00 ... VELKO-11.
std::vector<CrashReportFile> TwelveDumps() {
  std::vector<CrashReportFile> files;
  for (int i = 0; i < 12; ++i) {
    wchar_t name[32];
    std::swprintf(name, 32, L"VELKO-%02d.dmp", i);
    // VELKO-00 is 12 seconds old and VELKO-11 one second, so a higher number means a newer dump.
    files.push_back({name, kNow - (12 - i) * kSecond, false});
  }
  return files;
}

// Twelve dumps and the new one make thirteen against a limit of ten, so three must go. Both cases
// expect the same three: the new dump is kept by its name, whatever its time says.
TEST(CrashReportsPruningTest, KeepsTheNewestAndTheOneJustWritten) {
  const struct {
    const char* what;
    uint64_t just_written_time;  // of the new dump, VELKO-new.dmp
    std::vector<std::wstring> deleted;
  } kCases[] = {
      {"its time is the newest",
       kNow,
       {L"VELKO-00.dmp", L"VELKO-01.dmp", L"VELKO-02.dmp"}},
      // A clock set back: the new dump looks the oldest of all.
      {"its time is the oldest",
       kNow - 3600 * kSecond,
       {L"VELKO-00.dmp", L"VELKO-01.dmp", L"VELKO-02.dmp"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<CrashReportFile> files = TwelveDumps();
    // In the second case this dump is an hour old against 12 seconds for VELKO-00, so by time
    // alone it would be the first deleted.
    files.push_back({L"VELKO-new.dmp", c.just_written_time, false});
    EXPECT_EQ(
        Sorted(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow)),
        c.deleted);
  }
}

TEST(CrashReportsPruningTest,
     DumpsRestoredWithLaterDatesNeverPushOutTheNewOne) {
  std::vector<CrashReportFile> files;
  for (int i = 0; i < 10; ++i) {
    wchar_t name[32];
    std::swprintf(name, 32, L"VELKO-future-%d.dmp", i);
    files.push_back({name, kNow + (100 + i) * kSecond, false});
  }
  files.push_back({L"VELKO-new.dmp", kNow, false});
  // Eleven dumps, one too many. The new one has the earliest time but is exempt, so the next
  // earliest goes: VELKO-future-0, 100 seconds ahead.
  EXPECT_EQ(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow),
            std::vector<std::wstring>{L"VELKO-future-0.dmp"});
  // Equal times: the name settles the order, the new dump still stays.
  for (CrashReportFile& file : files) file.written = kNow;
  EXPECT_EQ(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow),
            std::vector<std::wstring>{L"VELKO-future-0.dmp"});
}

// Partial dumps are judged by age alone: more than a minute from now, in either direction, and
// they go. The limit of ten applies to finished dumps.
TEST(CrashReportsPruningTest, PartialDumpsGoWhenStaleAndNeverCount) {
  std::vector<CrashReportFile> files = TwelveDumps();
  // Keeps VELKO-00 to VELKO-08.
  files.resize(9);  // with the new one: ten, nothing to prune
  files.push_back({L"VELKO-new.dmp", kNow, false});
  // One second past the minute, so it is stale; the next one, at five seconds, may still be being
  // written and stays.
  files.push_back({L"VELKO-old.dmp.partial", kNow - 61 * kSecond, false});
  files.push_back(
      {L"VELKO-being-written.dmp.partial", kNow - 5 * kSecond, false});
  // Written after a clock was set back: more than a minute in the future.
  files.push_back({L"VELKO-future.dmp.partial", kNow + 120 * kSecond, false});
  // Not ours to judge.
  files.push_back({L"notes.txt", 0, false});
  // Its time of 0 would make it the oldest of all, so it would be chosen at once if folders
  // counted as dumps.
  files.push_back({L"old.dmp", 0, true});  // a folder
  // Has the ending but no VELKO name before it.
  files.push_back({L".dmp", 0, false});
  // Contains ".dmp.partial" but does not end with it.
  files.push_back({L"VELKO-1.dmp.partial.txt", 0, false});
  // Two stale partial dumps go and no finished one does. Had the partial ones counted towards the
  // ten, VELKO-00 would be listed too.
  EXPECT_EQ(
      Sorted(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow)),
      (std::vector<std::wstring>{L"VELKO-future.dmp.partial",
                                 L"VELKO-old.dmp.partial"}));
}

// With no dump to exempt, plain age decides: twelve against ten, so the two oldest go.
TEST(CrashReportsPruningTest, WithoutTheNewDumpTheNewestTenStay) {
  // The new dump's name is not in the folder (renamed away meanwhile).
  EXPECT_EQ(Sorted(ChooseCrashReportsToDelete(TwelveDumps(), L"VELKO-new.dmp",
                                              10, kNow)),
            (std::vector<std::wstring>{L"VELKO-00.dmp", L"VELKO-01.dmp"}));
}

// A ".sent" record follows its dump: it stays while the dump stays, goes when the dump goes, and
// takes no place in the limit of ten.
TEST(CrashReportsPruningTest, UploadRecordsGoWithTheirDumps) {
  std::vector<CrashReportFile> files = TwelveDumps();
  files.push_back({L"VELKO-new.dmp", kNow, false});
  // Sent or pending, a dump counts the same: VELKO-00 to -02 go, and the
  // records of the ones going or gone go with them.
  files.push_back({L"VELKO-00.dmp.sent", kNow, false});
  // Its own time of 0 does not matter, because VELKO-05 stays.
  files.push_back({L"VELKO-05.dmp.sent", 0, false});
  files.push_back({L"VELKO-new.dmp.sent", kNow, false});
  // No VELKO-gone.dmp is in the list, so this record goes although its time is new.
  files.push_back({L"VELKO-gone.dmp.sent", kNow, false});
  // Neither a dump nor a record of one, so it is left alone.
  files.push_back({L"uploads.state", kNow, false});
  EXPECT_EQ(
      Sorted(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow)),
      (std::vector<std::wstring>{L"VELKO-00.dmp", L"VELKO-00.dmp.sent",
                                 L"VELKO-01.dmp", L"VELKO-02.dmp",
                                 L"VELKO-gone.dmp.sent"}));
}

// True when `text` is well-formed UTF-8 (no cut or overlong sequence, no
// surrogate, nothing past U+10FFFF).
bool IsWellFormedUtf8(const std::string& text) {
  // `i` stands on a lead byte at the start of each round; a sequence is skipped as a whole only
  // after its bytes and its value have been checked.
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code_point = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, code_point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code_point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code_point = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // Checked before the loop below reads ahead, so text[i + k] stays inside the string.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
      code_point = code_point << 6 | (next & 0x3F);
    }
    // Rejects a value that a shorter sequence could hold, one past the last code point, and the
    // surrogates: ED A0 80 would be U+D800.
    if (code_point < least || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point < 0xE000)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

TEST(ReportLineTest, NeverWritesPastItsBufferAndKeepsWholeCharacters) {
  // The line holds at most 4094 bytes. With 4091 taken, a surrogate pair needs four bytes and
  // finds three, so it is left out whole; with 4090 taken it fits exactly. The long path is cut
  // after 2047 characters of two bytes each.
  const struct {
    const char* what;
    size_t ascii_before;  // ASCII bytes added first
    std::wstring wide;
    size_t length;  // expected
  } kCases[] = {
      {"fits", 10, L"C:\\x.dmp", 18},
      {"ASCII fills it", 5000, L"", ReportLine::kCapacity - 2},
      {"wide text after a full line", 5000, L"abc", ReportLine::kCapacity - 2},
      {"one byte left, a two-byte character", ReportLine::kCapacity - 3,
       L"\u00e9", ReportLine::kCapacity - 3},
      {"three bytes left, a surrogate pair (4)", ReportLine::kCapacity - 5,
       L"\U0001F600", ReportLine::kCapacity - 5},
      {"four bytes left, a surrogate pair", ReportLine::kCapacity - 6,
       L"\U0001F600", ReportLine::kCapacity - 2},
      {"a long path", 0, std::wstring(6000, L'\u0436'),
       ReportLine::kCapacity - 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ReportLine line;
    const std::string ascii(c.ascii_before, 'a');
    // The line stays usable when it is full: the calls after this one must neither overrun it nor
    // damage what it holds.
    line.Add(ascii.c_str());
    line.AddWide(c.wide.c_str());
    line.AddHex(0xC0000005);
    line.Add("!");
    EXPECT_LE(line.length(), ReportLine::kCapacity - 2);
    // Shows that the null sits exactly at length() and that no stray null came before it.
    EXPECT_EQ(std::strlen(line.text()), line.length());
    EXPECT_TRUE(IsWellFormedUtf8(line.text()));
    if (c.length + 11 <= ReportLine::kCapacity - 2) {
      EXPECT_EQ(line.length(), c.length + 11);  // "0xC0000005!"
    } else {
      // The tail may be cut here. In the surrogate pair case with three bytes left, "0xC" still
      // goes in and makes the length 4094.
      EXPECT_GE(line.length(), c.length);
    }
  }
}

TEST(ReportLineTest, EncodesUtf16AsUtf8) {
  ReportLine line;
  line.AddWide(L"Z\u00fcrich \u20ac \U0001F600");
  EXPECT_STREQ(line.text(), "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80");
  ReportLine unpaired;
  // The high surrogate is followed by 'b', which must survive, and the low one has nothing before
  // it to pair with. Each becomes U+FFFD, EF BF BD in UTF-8.
  const wchar_t text[] = {L'a', static_cast<wchar_t>(0xD800), L'b',
                          static_cast<wchar_t>(0xDC00), 0};
  unpaired.AddWide(text);
  // The literal is split because a hex escape takes as many hex digits as follow, and 'b' is one:
  // "\xBDb" would be read as a single escape.
  EXPECT_STREQ(unpaired.text(),
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD");
  line.AddHex(0x2A);
  EXPECT_STREQ(line.text() + std::strlen(line.text()) - 10, "0x0000002A");
}

// The tests above rely on this check, so it must be shown to refuse bad text, not only to accept
// good text.
TEST(ReportLineTest, TheCheckOfWellFormedTextRefusesCutAndWrongSequences) {
  EXPECT_TRUE(IsWellFormedUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC3", "a\xE2\x82", "\xF0\x9F\x98", "\x80",
                          "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(IsWellFormedUtf8(bad)) << bad;
  }
}

// A request as a VELKO would leave it for this process as its writer.
struct RequestFixture {
  UniqueHandle mapping;
  wchar_t name[kRequestNameLength + 1] = {};
  void* view = nullptr;
  // Lives inside `view`, so it is never deleted; unmapping the view ends its storage.
  CrashRequest* request = nullptr;

  RequestFixture() {
    mapping = CreateRequestMapping(name);
    // A size of 0 maps the whole of the mapping.
    view =
        MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    request = new (view) CrashRequest();
    request->magic = CrashRequest::kMagic;
    request->size = sizeof(CrashRequest);
    request->process_id = GetCurrentProcessId();
  }
  ~RequestFixture() {
    // The handle was duplicated into this process, which plays the writer, so it has to be closed
    // here. Its value is read from the view and must therefore be used before the view is
    // unmapped.
    if (request != nullptr && request->process_handle != 0) {
      CloseHandle(reinterpret_cast<HANDLE>(
          static_cast<uintptr_t>(request->process_handle)));
    }
    if (view != nullptr) UnmapViewOfFile(view);
  }
  // A copy would close the same handle and unmap the same view a second time.
  RequestFixture(const RequestFixture&) = delete;
  RequestFixture& operator=(const RequestFixture&) = delete;
};

// Because the writer is this very process, the handles made for it can be used here, and their
// rights tested by trying each operation.
TEST(CrashRequestTest, TheWriterGetsOnlyWhatItNeedsAndNothingInheritable) {
  RequestFixture fixture;
  ASSERT_TRUE(fixture.mapping);
  const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // This process stands in for the writer.
  ASSERT_TRUE(HandOverRequest(GetCurrentProcess(), GetCurrentProcessId(),
                              event.get(), fixture.request));
  // Not wrapped in a UniqueHandle: the fixture closes this one, while the event below is closed by
  // the test.
  const HANDLE process = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(fixture.request->process_handle));
  const UniqueHandle given_event(reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(fixture.request->request_event)));
  EXPECT_EQ(fixture.request->writer_process_id, GetCurrentProcessId());

  // Reading and waiting, yes; changing, no.
  int value = 7;
  // Starts at 0, so the 7 can only have come through the handle.
  int read = 0;
  SIZE_T count = 0;
  EXPECT_TRUE(ReadProcessMemory(process, &value, &read, sizeof(read), &count));
  EXPECT_EQ(read, 7);
  EXPECT_FALSE(
      WriteProcessMemory(process, &value, &read, sizeof(read), &count));
  EXPECT_EQ(VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE),
            nullptr);
  // Duplicating a process's pseudo handle out of that process yields a handle with full access to
  // it, so this right would undo the other limits.
  HANDLE taken = nullptr;
  EXPECT_FALSE(DuplicateHandle(process, GetCurrentProcess(),
                               GetCurrentProcess(), &taken, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  // A timeout shows that the wait itself is allowed; without that right the call would fail
  // instead.
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(given_event.get(), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));
  // The writer may wait for the event but not set it.
  EXPECT_FALSE(SetEvent(given_event.get()));

  for (const HANDLE handle :
       {fixture.mapping.get(), process, given_event.get()}) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(handle, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}

TEST(CrashRequestTest, TheWriterTakesOnlyARequestMadeForIt) {
  RequestFixture fixture;
  // The checks in this test do not use an event, so none is passed.
  ASSERT_TRUE(HandOverRequest(GetCurrentProcess(), GetCurrentProcessId(),
                              nullptr, fixture.request));
  UniqueHandle opened;
  ASSERT_TRUE(OpenRequestMapping(fixture.name, kRequestNameLength, &opened));
  // The untouched request must pass first; otherwise the refusals below would prove nothing.
  EXPECT_EQ(CheckedCrashRequest(fixture.view), fixture.request);

  // Each entry damages one field of a valid request.
  const struct {
    const char* what;
    void (*spoil)(CrashRequest*);
  } kCases[] = {
      {"magic", [](CrashRequest* r) { r->magic ^= 1; }},
      {"size", [](CrashRequest* r) { r->size -= 8; }},
      {"no process", [](CrashRequest* r) { r->process_id = 0; }},
      {"another writer", [](CrashRequest* r) { r->writer_process_id += 4; }},
      {"another process", [](CrashRequest* r) { r->process_id += 4; }},
      {"no handle", [](CrashRequest* r) { r->process_handle = 0; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Restored after each case, so a refusal can only come from the one field spoiled in it.
    const CrashRequest kept = *fixture.request;
    c.spoil(fixture.request);
    EXPECT_EQ(CheckedCrashRequest(fixture.view), nullptr);
    *fixture.request = kept;
  }

  // Reserved and never committed: mapping it works, reading it would fault.
  const UniqueHandle reserved(CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0,
      sizeof(CrashRequest), nullptr));
  ASSERT_TRUE(reserved);
  const UniqueMappedView view(
      MapViewOfFile(reserved.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_TRUE(view);
  // Must return null rather than fault, although the view's address is not null.
  EXPECT_EQ(CheckedCrashRequest(view.get()), nullptr);
  EXPECT_EQ(CheckedCrashRequest(nullptr), nullptr);
}

TEST(CrashRequestTest, OnlyANameOfTheRequestFormIsOpened) {
  wchar_t name[kRequestNameLength + 1];
  // The name is a fixed prefix, eight hex digits, a dash and sixteen hex digits, all in capitals
  // and with leading zeros.
  FormatRequestName(0x1234ABCD, 0x0123456789ABCDEFu, name);
  EXPECT_STREQ(name, L"Local\\VELKO-crash-1234ABCD-0123456789ABCDEF");
  const std::wstring good = name;
  std::wstring lower = good;
  // The last digit is F, so only its case changes.
  lower[kRequestNameLength - 1] = L'f';
  std::wstring no_dash = good;
  // The dash stands right after the prefix and the eight digits 1234ABCD.
  no_dash[kRequestNamePrefixLength + 8] = L'0';
  // Five letters replace five, so the length stays right and only the prefix is wrong.
  const std::wstring other_prefix = L"Lokal" + good.substr(5);
  // Besides these, an empty name, one a character short and one a character too long.
  for (const std::wstring& bad :
       {std::wstring(), good.substr(0, kRequestNameLength - 1), good + L"0",
        lower, no_dash, other_prefix}) {
    UniqueHandle mapping;
    EXPECT_FALSE(OpenRequestMapping(bad.c_str(), bad.size(), &mapping));
    // A refused name must leave the caller's handle empty.
    EXPECT_FALSE(mapping);
  }
  // The right form, but no such mapping.
  UniqueHandle mapping;
  EXPECT_FALSE(OpenRequestMapping(good.c_str(), good.size(), &mapping));
}

}  // namespace
