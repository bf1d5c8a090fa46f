#include "filter/core/response_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "filter/core/debug_msg.h"
#include "filter/core/filter_counters.h"
#include "filter/core/request_log.h"
#include "filter/core/reservation_pool.h"
#include "filter/core/settings.h"
#include "platform/last_error.h"

std::atomic<uint32_t> PageSize{4096};
std::atomic<int32_t> lReservedBlocks{0};
std::atomic<int32_t> lUnreleasedBlocks{0};

namespace {

// A kept reservation stays backed by memory up to this many bytes, so that the responses
// of most requests need no call to the kernel: giving memory back to the system makes it
// flush the address translations of every processor the process runs on.
constexpr size_t kKeptBackedBytes = 262144;

uint32_t PageCount(const RawData* pRawData) { return pRawData->dwBufferSize / PageSize.load(); }

// The Windows exception code that stands for a fault caught by the guard.
uint32_t ExceptionCode(const platform::ExceptionInfo& info) {
  switch (info.signal) {
    case SIGSEGV:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return 0xC0000006;  // in-page error
    case SIGFPE:
      return 0xC0000094;  // integer division by zero
    case SIGILL:
      return 0xC000001D;  // illegal instruction
    default:
      return 0xE06D7363;  // C++ exception
  }
}

// A new reservation: address space that is readable and writable but not backed by
// memory, so that committing a page needs no change of the mapping (which would
// take the process's address-space lock for writing on every request).
void* MapReservation(size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) {
    SetLastErrorFromErrno();
    return block;
  }
  // Page by page: no huge page may back more than what was committed.
  madvise(block, size, MADV_NOHUGEPAGE);
  return block;
}

// Backs `count` pages at `start` with memory in one step. Where the kernel cannot,
// the copy's first touch of each page backs it.
bool PopulatePages(uint8_t* start, size_t count) {
  static std::atomic<bool> canPopulate{true};
  if (!canPopulate.load(std::memory_order_relaxed)) return true;
  if (madvise(start, count * PageSize.load(), MADV_POPULATE_WRITE) == 0) return true;
  if (errno == EINVAL) {
    canPopulate.store(false, std::memory_order_relaxed);
    return true;
  }
  SetLastErrorFromErrno();
  return false;
}

// Commits `count` pages from the record's next page: only those not yet backed ask
// the kernel for memory.
bool CommitPages(RawData* pRawData, uint32_t count) {
  const uint32_t first = pRawData->dwPagesCommitted;
  const uint32_t end = first + count;
  if (end <= pRawData->dwPagesBacked) return true;
  const uint32_t from = first > pRawData->dwPagesBacked ? first : pRawData->dwPagesBacked;
  if (!PopulatePages(pRawData->pBuffer + static_cast<size_t>(from) * PageSize.load(), end - from)) {
    return false;
  }
  pRawData->dwPagesBacked = end;
  return true;
}

// Readies a finished reservation for the next response: the bytes up to the high-water
// mark stay backed and are cleared where this response may have written (its committed
// pages), the memory above the mark goes back to the system. The bytes handed to the
// next response (up to cbInBuffer) must never hold anything of this one.
bool ClearForNextResponse(const RawData* pRawData, size_t* keptBytes) {
  const size_t pageSize = PageSize.load();
  const uint32_t backedPages = pRawData->dwPagesBacked > pRawData->dwPagesCommitted
                                   ? pRawData->dwPagesBacked
                                   : pRawData->dwPagesCommitted;
  const size_t backed = static_cast<size_t>(backedPages) * pageSize;
  const size_t mark = kKeptBackedBytes / pageSize * pageSize;
  const size_t kept = backed < mark ? backed : mark;
  const size_t written = static_cast<size_t>(pRawData->dwPagesCommitted) * pageSize;
  std::memset(pRawData->pBuffer, 0, written < kept ? written : kept);
  *keptBytes = kept;
  if (backed <= kept) return true;
  if (madvise(pRawData->pBuffer + kept, backed - kept, MADV_DONTNEED) == 0) return true;
  SetLastErrorFromErrno();
  return false;
}

}  // namespace

int ReserveVirtualMemory(RawData* pRawData) {
  uint32_t maxPages = RequestSettings(pRawData).MaxPages;
  uint64_t size = static_cast<uint64_t>(PageSize.load()) * maxPages;
  DebugOnlyMsg("ReserveVirtualMemory: Reserve %u pages in the process's virtual address space",
               maxPages);
  void* block = MAP_FAILED;
  if (size == 0 || size > UINT32_MAX) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else {
    // A reservation kept from a finished response, else a new one.
    size_t backed = 0;
    if (uint8_t* kept = TakeKeptReservation(size, &backed)) {
      block = kept;
      pRawData->dwPagesBacked = static_cast<uint32_t>(backed / PageSize.load());
    } else {
      block = MapReservation(size);
    }
  }
  if (block == MAP_FAILED) {
    DebugMsg("ReserveVirtualMemory: error %s", LastErrorText().c_str());
    return 0;
  }
  lReservedBlocks.fetch_add(1);
  pRawData->dwBufferSize = static_cast<uint32_t>(size);
  DebugOnlyMsg("ReserveVirtualMemory: VirtualAlloc reserved %u bytes", pRawData->dwBufferSize);
  pRawData->pBuffer = static_cast<uint8_t*>(block);
  pRawData->pNextPage = pRawData->pBuffer;
  return 1;
}

int PageFaultExceptionFilter(RawData* pRawData, uint32_t exceptionCode) {
  if (exceptionCode != EXCEPTION_ACCESS_VIOLATION) {
    DebugOnlyMsg("PageFaultExceptionFilter: exception code = %d",
                 static_cast<int32_t>(exceptionCode));
    return EXCEPTION_EXECUTE_HANDLER;
  }
  if (pRawData == nullptr) {
    DebugOnlyMsg("PageFaultExceptionFilter: pfc->pFilterContext was empty");
    return EXCEPTION_EXECUTE_HANDLER;
  }
  if (pRawData->dwPagesCommitted >= PageCount(pRawData)) {
    DebugOnlyMsg("PageFaultExceptionFilter: out of pages");
    return EXCEPTION_EXECUTE_HANDLER;
  }
  if (!CommitPages(pRawData, 1)) {
    DebugOnlyMsg("PageFaultExceptionFilter: VirtualAlloc failed");
    return EXCEPTION_EXECUTE_HANDLER;
  }
  pRawData->dwPagesCommitted++;
  pRawData->pNextPage += PageSize.load();
  CountHeldBytes(PageSize.load());
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool CommitPagesForCopy(RawData* pRawData, uint32_t endOffset) {
  const uint32_t pageSize = PageSize.load();
  const uint64_t committedEnd = static_cast<uint64_t>(pRawData->dwPagesCommitted) * pageSize;
  if (endOffset <= committedEnd) return true;
  const uint32_t needed =
      static_cast<uint32_t>((endOffset - committedEnd + pageSize - 1) / pageSize);
  // Page by page where the reservation runs out, so that the filter says why.
  if (pRawData->dwPagesCommitted + needed > PageCount(pRawData)) {
    while (static_cast<uint64_t>(pRawData->dwPagesCommitted) * pageSize < endOffset) {
      if (PageFaultExceptionFilter(pRawData, EXCEPTION_ACCESS_VIOLATION) !=
          EXCEPTION_CONTINUE_EXECUTION) {
        return false;
      }
    }
    return true;
  }
  // Otherwise every page the copy touches in one step.
  if (!CommitPages(pRawData, needed)) {
    DebugOnlyMsg("PageFaultExceptionFilter: VirtualAlloc failed");
    return false;
  }
  pRawData->dwPagesCommitted += needed;
  pRawData->pNextPage += static_cast<size_t>(needed) * pageSize;
  CountHeldBytes(static_cast<int64_t>(needed) * pageSize);
  return true;
}

int CopyFaultFilter(const platform::ExceptionInfo& info) {
  DebugOnlyMsg("PageFaultExceptionFilter: exception code = %d",
               static_cast<int32_t>(ExceptionCode(info)));
  return EXCEPTION_EXECUTE_HANDLER;
}

int ReleaseVirtualMemory(RawData* pRawData) {
  if (pRawData == nullptr || pRawData->pBuffer == nullptr) return 1;
  const uint32_t pageSize = PageSize.load();
  const uint32_t committed = pRawData->dwPagesCommitted;
  const uint32_t committedBytes = committed * pageSize;
  SessionDebugMsg(pRawData,
                  "ReleaseVirtualMemory: Release the block of pages because we are finish using "
                  "them");
  SessionDebugMsg(pRawData, "ReleaseVirtualMemory: Statistik max  bytes: %u",
                  pRawData->dwBufferSize);
  SessionDebugMsg(pRawData, "ReleaseVirtualMemory: Statistik used bytes: %u",
                  pRawData->dwBytesStored);
  SessionDebugMsg(pRawData, "ReleaseVirtualMemory: Statistik pages: %u", committed);
  SessionDebugMsg(pRawData, "ReleaseVirtualMemory: Statistik max %u bytes used in %u pages",
                  committedBytes, committed);
  SessionDebugMsg(pRawData, "ReleaseVirtualMemory: Statistik %u bytes unused",
                  committedBytes - pRawData->dwBytesStored);
  SessionDebugMsg(pRawData, "ReleaseVirtualMemory: Statistik %u bytes unused in pool",
                  (PageCount(pRawData) - committed) * pageSize);
  SessionDebugMsg(pRawData,
                  "ReleaseVirtualMemory: First, decommit the committed pages using VirtualFree");

  // Decommit (clear what is kept, give back the rest), then keep the reservation for
  // the next response or, when enough are kept, unmap it.
  uint8_t* block = pRawData->pBuffer;
  const size_t size = pRawData->dwBufferSize;
  size_t keptBytes = 0;
  bool ok = ClearForNextResponse(pRawData, &keptBytes);
  const bool kept = ok && KeepReservation(block, size, keptBytes);
  SessionDebugMsg(pRawData, "ReleaseVirtualMemory: VirtualFree %s",
                  ok ? "was successful" : "was unsuccessful -> error");
  SessionDebugMsg(pRawData,
                  "ReleaseVirtualMemory: Second, release the entire block using VirtualFree");
  if (ok) {
    if (!kept) {
      ok = munmap(block, size) == 0;
      if (!ok) SetLastErrorFromErrno();
    }
    SessionDebugMsg(pRawData, "ReleaseVirtualMemory: VirtualFree %s",
                    ok ? "was successful" : "was unsuccessful -> error");
  }
  pRawData->pBuffer = nullptr;
  CountHeldBytes(-static_cast<int64_t>(committedBytes));
  if (ok) {
    lReservedBlocks.fetch_sub(1);
    return 1;
  }
  lUnreleasedBlocks.fetch_add(1);
  DebugMsg("ReleaseVirtualMemory: error %s", LastErrorText().c_str());
  return 0;
}
