// The page-committed response buffer: reservation, commit ahead of each copy,
// release, the two counters, and the reservations kept for the next responses.
#include "filter/core/response_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/core/reservation_pool.h"
#include "filter/core/settings.h"
#include "tests/support/address_space_calls.h"
#include "tests/support/filter_fixture.h"

namespace {

// Pages of the record's reservation that are backed by memory.
size_t ResidentPages(const RawData& record) {
  const size_t pages = record.dwBufferSize / 4096;
  std::vector<unsigned char> resident(pages);
  if (mincore(record.pBuffer, record.dwBufferSize, resident.data()) != 0) return SIZE_MAX;
  size_t count = 0;
  for (unsigned char page : resident) count += page & 1;
  return count;
}

// The offset of the first byte of the record's whole reservation that is not zero, or
// SIZE_MAX when every byte is zero.
size_t FirstNonZeroByte(const RawData& record) {
  for (size_t i = 0; i < record.dwBufferSize; ++i) {
    if (record.pBuffer[i] != 0) return i;
  }
  return SIZE_MAX;
}

class ResponseBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DropKeptReservations();  // each test starts with no reservation kept
    PageSize = 4096;
    UsePages(4);
    reservedBefore_ = lReservedBlocks.load();
  }
  void TearDown() override {
    if (record_.pBuffer != nullptr) ReleaseVirtualMemory(&record_);
    EXPECT_EQ(lReservedBlocks.load(), reservedBefore_);
  }
  static void UsePages(uint32_t pages) {
    auto settings = std::make_shared<Settings>(*CurrentSettings());
    settings->Debug = true;
    settings->MaxPages = pages;
    PublishSettings(settings);
  }

  RawData record_;
  DebugOutputCapture output_;
  int32_t reservedBefore_ = 0;
};

TEST_F(ResponseBufferTest, ReservationHoldsNoMemoryAndIsCounted) {
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  EXPECT_EQ(lReservedBlocks.load(), reservedBefore_ + 1);
  EXPECT_EQ(record_.dwBufferSize, 4u * 4096);
  EXPECT_EQ(record_.pNextPage, record_.pBuffer);
  EXPECT_EQ(record_.dwPagesCommitted, 0u);
  EXPECT_TRUE(
      output_.Contains("ReserveVirtualMemory: Reserve 4 pages in the process's virtual "
                       "address space"));
  EXPECT_TRUE(output_.Contains("ReserveVirtualMemory: VirtualAlloc reserved 16384 bytes"));
  // Nothing is committed yet.
  EXPECT_EQ(ResidentPages(record_), 0u);
  EXPECT_EQ(PageFaultExceptionFilter(&record_, 0xC0000094), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_TRUE(output_.Contains("PageFaultExceptionFilter: exception code = -1073741676"));
}

TEST_F(ResponseBufferTest, CopyCommitsOnePagePerPageTouched) {
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  // 10000 bytes into 4096-byte pages: three pages, the next one 12288 bytes on.
  ASSERT_TRUE(CommitPagesForCopy(&record_, 10000));
  EXPECT_EQ(record_.dwPagesCommitted, 3u);
  EXPECT_EQ(record_.pNextPage - record_.pBuffer, 12288);
  std::memset(record_.pBuffer, 'x', 10000);
  // Filling the third page exactly commits nothing more.
  ASSERT_TRUE(CommitPagesForCopy(&record_, 12288));
  EXPECT_EQ(record_.dwPagesCommitted, 3u);
  std::memset(record_.pBuffer, 'y', 12288);
  ASSERT_TRUE(CommitPagesForCopy(&record_, 12289));
  EXPECT_EQ(record_.dwPagesCommitted, 4u);
  // The reservation is used up: no page is left for one more byte.
  EXPECT_FALSE(CommitPagesForCopy(&record_, 16385));
  EXPECT_TRUE(output_.Contains("PageFaultExceptionFilter: out of pages"));
  EXPECT_EQ(PageFaultExceptionFilter(nullptr, EXCEPTION_ACCESS_VIOLATION),
            EXCEPTION_EXECUTE_HANDLER);
  EXPECT_TRUE(output_.Contains("PageFaultExceptionFilter: pfc->pFilterContext was empty"));
}

TEST_F(ResponseBufferTest, ReleaseLogsItsStatisticsAndUncounts) {
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  ASSERT_TRUE(CommitPagesForCopy(&record_, 5000));
  record_.dwBytesStored = 5000;
  EXPECT_NE(ReleaseVirtualMemory(&record_), 0);
  EXPECT_EQ(record_.pBuffer, nullptr);
  EXPECT_EQ(lReservedBlocks.load(), reservedBefore_);
  for (const char* line : {
           "ReleaseVirtualMemory: Statistik max  bytes: 16384",
           "ReleaseVirtualMemory: Statistik used bytes: 5000",
           "ReleaseVirtualMemory: Statistik pages: 2",
           "ReleaseVirtualMemory: Statistik max 8192 bytes used in 2 pages",
           "ReleaseVirtualMemory: Statistik 3192 bytes unused\n",
           "ReleaseVirtualMemory: Statistik 8192 bytes unused in pool",
           "ReleaseVirtualMemory: VirtualFree was successful",
       }) {
    EXPECT_TRUE(output_.Contains(line)) << line;
  }
}

TEST_F(ResponseBufferTest, EmptyReservationReleasesCleanly) {
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  EXPECT_NE(ReleaseVirtualMemory(&record_), 0);
  EXPECT_TRUE(output_.Contains("ReleaseVirtualMemory: Statistik pages: 0"));
  EXPECT_TRUE(output_.Contains("ReleaseVirtualMemory: Statistik 16384 bytes unused in pool"));
  EXPECT_EQ(output_.Count("ReleaseVirtualMemory: VirtualFree was successful"), 2);
}

TEST_F(ResponseBufferTest, RecordKeepsItsOwnSizeWhenTheSettingChanges) {
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  UsePages(64);  // a configuration reload that raises the limit
  EXPECT_TRUE(CommitPagesForCopy(&record_, 16384));
  EXPECT_FALSE(CommitPagesForCopy(&record_, 16385));
  EXPECT_EQ(record_.dwPagesCommitted, 4u);
}

TEST_F(ResponseBufferTest, ReusedReservationHoldsNothingOfTheLastResponse) {
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  uint8_t* const first = record_.pBuffer;
  ASSERT_TRUE(CommitPagesForCopy(&record_, 3 * 4096));
  std::memset(record_.pBuffer, 'x', 3 * 4096);
  record_.dwBytesStored = 3 * 4096;
  ASSERT_NE(ReleaseVirtualMemory(&record_), 0);

  // The next record gets the same address space with its pages still backed, cleared,
  // and counted as a new reservation.
  record_ = RawData();
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  EXPECT_EQ(record_.pBuffer, first);
  EXPECT_EQ(ResidentPages(record_), 3u);
  EXPECT_EQ(FirstNonZeroByte(record_), SIZE_MAX);
  EXPECT_EQ(record_.dwPagesCommitted, 0u);
  EXPECT_EQ(record_.pNextPage, record_.pBuffer);
  ASSERT_TRUE(CommitPagesForCopy(&record_, 3 * 4096));
  EXPECT_EQ(record_.dwPagesCommitted, 3u);
  for (size_t i = 0; i < 3 * 4096; ++i) ASSERT_EQ(record_.pBuffer[i], 0) << i;
  ASSERT_NE(ReleaseVirtualMemory(&record_), 0);

  // After a reload that changes the pages per reservation, a new record has the new size.
  UsePages(6);
  record_ = RawData();
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  EXPECT_EQ(record_.dwBufferSize, 6u * 4096);
  EXPECT_EQ(FirstNonZeroByte(record_), SIZE_MAX);
  EXPECT_TRUE(CommitPagesForCopy(&record_, 6 * 4096));
  EXPECT_FALSE(CommitPagesForCopy(&record_, 6 * 4096 + 1));
}

// The responses of most requests fit below the mark up to which a kept reservation
// stays backed: once a reservation is kept, they reach the kernel no more.
TEST_F(ResponseBufferTest, KeptReservationServesAResponseWithoutKernelCalls) {
  UsePages(768);
  const uint32_t response = 10067;  // a 10 KB page with its head, in 3 pages
  std::vector<std::vector<std::string>> calls;
  for (int round = 0; round < 3; ++round) {
    record_ = RawData();
    StartCountingAddressSpaceCalls();
    ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
    ASSERT_TRUE(CommitPagesForCopy(&record_, 4000));
    ASSERT_TRUE(CommitPagesForCopy(&record_, response));
    std::memset(record_.pBuffer, 'h', response);
    record_.dwBytesStored = response;
    EXPECT_EQ(record_.dwPagesCommitted, 3u);
    ASSERT_NE(ReleaseVirtualMemory(&record_), 0);
    calls.push_back(StopCountingAddressSpaceCalls());
  }
  // The first maps its reservation and backs its pages; the next ones call nothing.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"mmap", "madvise", "madvise", "madvise"}));
  EXPECT_EQ(calls[1], std::vector<std::string>{});
  EXPECT_EQ(calls[2], std::vector<std::string>{});
}

// A response larger than the mark: what lies above it goes back to the system, what
// lies below stays backed and cleared; growing again into the kept part needs no call,
// growing beyond it does.
TEST_F(ResponseBufferTest, KeptReservationGivesBackWhatLiesAboveTheMark) {
  UsePages(128);  // 512 KiB, twice the mark
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  ASSERT_TRUE(CommitPagesForCopy(&record_, 128 * 4096));
  std::memset(record_.pBuffer, 'z', 128 * 4096);
  record_.dwBytesStored = 128 * 4096;
  EXPECT_EQ(ResidentPages(record_), 128u);
  ASSERT_NE(ReleaseVirtualMemory(&record_), 0);

  record_ = RawData();
  ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
  EXPECT_EQ(ResidentPages(record_), 64u);
  EXPECT_EQ(record_.dwPagesBacked, 64u);
  EXPECT_EQ(FirstNonZeroByte(record_), SIZE_MAX);

  StartCountingAddressSpaceCalls();
  ASSERT_TRUE(CommitPagesForCopy(&record_, 64 * 4096));
  EXPECT_EQ(StopCountingAddressSpaceCalls(), std::vector<std::string>{});
  StartCountingAddressSpaceCalls();
  ASSERT_TRUE(CommitPagesForCopy(&record_, 64 * 4096 + 1));
  EXPECT_EQ(StopCountingAddressSpaceCalls(), std::vector<std::string>{"madvise"});
  EXPECT_EQ(record_.dwPagesCommitted, 65u);
}

// A response that wrote only the start of a fully backed kept reservation: the next one
// still finds nothing of either former response anywhere in it.
TEST_F(ResponseBufferTest, EveryFormerResponseIsClearedFromTheKeptPart) {
  UsePages(64);
  const struct {
    uint32_t bytes;
    char fill;
  } responses[] = {{64 * 4096, 'a'}, {5000, 'b'}, {1, 'c'}, {0, 'd'}, {4096, 'e'}};
  for (const auto& response : responses) {
    SCOPED_TRACE(response.fill);
    record_ = RawData();
    ASSERT_EQ(ReserveVirtualMemory(&record_), 1);
    EXPECT_EQ(FirstNonZeroByte(record_), SIZE_MAX);
    ASSERT_TRUE(CommitPagesForCopy(&record_, response.bytes));
    std::memset(record_.pBuffer, response.fill, response.bytes);
    record_.dwBytesStored = response.bytes;
    ASSERT_NE(ReleaseVirtualMemory(&record_), 0);
  }
}

// Many responses at once, as a busy server has them: every reservation they release
// is kept, so the next as many responses map nothing and unmap nothing; and the
// memory the kept ones hold stays bounded, so that responses that each leave the
// high-water mark backed are kept only up to the bound, the rest unmapped.
TEST_F(ResponseBufferTest, ManyResponsesAtOnceKeepTheirReservationsWithinABound) {
  UsePages(768);
  auto serve = [](std::vector<RawData>& records, uint32_t bytes) {
    for (RawData& record : records) {
      ASSERT_EQ(ReserveVirtualMemory(&record), 1);
      ASSERT_TRUE(CommitPagesForCopy(&record, bytes));
      std::memset(record.pBuffer, 'm', bytes);
      record.dwBytesStored = bytes;
    }
    for (RawData& record : records) ASSERT_NE(ReleaseVirtualMemory(&record), 0);
  };
  const auto count = [](const std::vector<std::string>& calls, const char* name) {
    return std::count(calls.begin(), calls.end(), std::string(name));
  };
  {
    std::vector<RawData> first(500), again(500);
    serve(first, 10067);
    StartCountingAddressSpaceCalls();
    serve(again, 10067);
    EXPECT_EQ(StopCountingAddressSpaceCalls(), std::vector<std::string>{});
  }
  DropKeptReservations();
  // 256 KiB left backed by each: the bound keeps 64 of them.
  std::vector<RawData> large(80);
  StartCountingAddressSpaceCalls();
  serve(large, 64 * 4096);
  const std::vector<std::string> calls = StopCountingAddressSpaceCalls();
  EXPECT_EQ(count(calls, "mmap"), 80);
  EXPECT_EQ(count(calls, "munmap"), 16);
  std::vector<RawData> next(80);
  StartCountingAddressSpaceCalls();
  serve(next, 4096);
  EXPECT_EQ(count(StopCountingAddressSpaceCalls(), "mmap"), 16);
  DropKeptReservations();
}

}  // namespace
