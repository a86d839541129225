// The hand-over of a request to a writer, and what the writer takes of it.

#include "runner/crash/handover/request_handover.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "runner/crash/handover/request.h"
#include "runner/crash/handover/request_view.h"
#include "runner/system/unique_handle.h"

namespace {

// A request as a VELKO would leave it for this process as its writer.
struct RequestFixture {
  // The destructor's body unmaps the view before this member closes the mapping, as members are
  // destroyed after the body.
  UniqueHandle mapping;
  wchar_t name[kRequestNameLength + 1] = {};
  void* view = nullptr;
  CrashRequest* request = nullptr;

  RequestFixture() {
    mapping = CreateRequestMapping(name);
    view =
        MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    // Built in place in the mapped pages: nothing deletes it, and the pointer is good only while
    // the view is mapped.
    request = new (view) CrashRequest();
    request->magic = CrashRequest::kMagic;
    request->size = sizeof(CrashRequest);
    request->process_id = GetCurrentProcessId();
  }
  ~RequestFixture() {
    // HandOverRequest() leaves the process handle as a bare number that nothing else closes. It is
    // read before the view goes, because the request lives there. Event handles are not closed
    // here: a test that hands over events has to own the copies.
    if (request != nullptr && request->process_handle != 0) {
      CloseHandle(reinterpret_cast<HANDLE>(
          static_cast<uintptr_t>(request->process_handle)));
    }
    if (view != nullptr) UnmapViewOfFile(view);
  }
  RequestFixture(const RequestFixture&) = delete;
  RequestFixture& operator=(const RequestFixture&) = delete;
};

TEST(CrashRequestTest, TheWriterGetsOnlyWhatItNeedsAndNothingInheritable) {
  RequestFixture fixture;
  ASSERT_TRUE(fixture.mapping);
  const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const UniqueHandle hang_event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // This process stands in for the writer.
  ASSERT_TRUE(HandOverRequest(GetCurrentProcess(), GetCurrentProcessId(),
                              event.get(), hang_event.get(), fixture.request));
  // Not wrapped in a UniqueHandle like the two events below: the fixture closes this one, and a
  // second owner would close it twice.
  const HANDLE process = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(fixture.request->process_handle));
  const UniqueHandle given_event(reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(fixture.request->request_event)));
  const UniqueHandle given_hang_event(reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(fixture.request->hang_event)));
  EXPECT_EQ(fixture.request->writer_process_id, GetCurrentProcessId());

  // Reading and waiting, yes; changing, no.
  int value = 7;
  int read = 0;
  SIZE_T count = 0;
  EXPECT_TRUE(ReadProcessMemory(process, &value, &read, sizeof(read), &count));
  EXPECT_EQ(read, 7);
  EXPECT_FALSE(
      WriteProcessMemory(process, &value, &read, sizeof(read), &count));
  EXPECT_EQ(VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE),
            nullptr);
  HANDLE taken = nullptr;
  // The pseudo handle passed as the source handle stands for the source process. With the right to
  // duplicate, the writer could so turn its narrow handle into one with full access.
  EXPECT_FALSE(DuplicateHandle(process, GetCurrentProcess(),
                               GetCurrentProcess(), &taken, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  // A timeout, not WAIT_FAILED, shows that the handle may be waited on and that the process still
  // runs.
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(given_event.get(), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(SetEvent(given_event.get()));
  EXPECT_FALSE(SetEvent(given_hang_event.get()));

  for (const HANDLE handle : {fixture.mapping.get(), process, given_event.get(),
                              given_hang_event.get()}) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(handle, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}

TEST(CrashRequestTest, TheWriterTakesOnlyARequestMadeForIt) {
  RequestFixture fixture;
  ASSERT_TRUE(HandOverRequest(GetCurrentProcess(), GetCurrentProcessId(),
                              nullptr, nullptr, fixture.request));
  UniqueHandle opened;
  ASSERT_TRUE(OpenRequestMapping(fixture.name, kRequestNameLength, &opened));
  EXPECT_EQ(CheckedCrashRequest(fixture.view), fixture.request);

  // Each case breaks one field of a request that passed before, so a null result is owed to that
  // field alone.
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
    // Put back after the case, so that damage does not add up and the fixture still finds the
    // process handle it must close.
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
  // VirtualQuery() reports these pages as reserved, so the check returns before it reads the
  // magic.
  EXPECT_EQ(CheckedCrashRequest(view.get()), nullptr);
  EXPECT_EQ(CheckedCrashRequest(nullptr), nullptr);
}

TEST(CrashRequestTest, OnlyANameOfTheRequestFormIsOpened) {
  wchar_t name[kRequestNameLength + 1];
  // The numbers become 8 and 16 upper-case hex digits, leading zeros kept: 0x0123456789ABCDEF
  // starts with 0.
  FormatRequestName(0x1234ABCD, 0x0123456789ABCDEFu, name);
  EXPECT_STREQ(name, L"Local\\VELKO-crash-1234ABCD-0123456789ABCDEF");
  const std::wstring good = name;
  std::wstring lower = good;
  lower[kRequestNameLength - 1] = L'f';
  std::wstring no_dash = good;
  // The place of the dash, after the prefix and 8 digits. A 0 would fit among the digits, so only
  // the test for the dash can refuse it.
  no_dash[kRequestNamePrefixLength + 8] = L'0';
  // As long as the real prefix, so the length check passes and the comparison with the prefix has
  // to refuse it.
  const std::wstring other_prefix = L"Lokal" + good.substr(5);
  for (const std::wstring& bad :
       {std::wstring(), good.substr(0, kRequestNameLength - 1), good + L"0",
        lower, no_dash, other_prefix}) {
    UniqueHandle mapping;
    EXPECT_FALSE(OpenRequestMapping(bad.c_str(), bad.size(), &mapping));
    EXPECT_FALSE(mapping);
  }
  // The right form, but no such mapping.
  UniqueHandle mapping;
  // Passes the check of the form and fails in OpenFileMappingW().
  EXPECT_FALSE(OpenRequestMapping(good.c_str(), good.size(), &mapping));
}

}  // namespace
