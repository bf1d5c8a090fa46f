// The page-committed response buffer of a RawData record.
#pragma once

#include <atomic>
#include <cstdint>

#include "filter/core/raw_data.h"
#include "platform/fault_guard.h"

// Memory page size used by the buffer; 4096 until start-up asks the system.
extern std::atomic<uint32_t> PageSize;

// Reservations currently held, and reservations whose release failed.
extern std::atomic<int32_t> lReservedBlocks;
extern std::atomic<int32_t> lUnreleasedBlocks;

constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;

// Reserves PageSize x MaxPages bytes for the record; 1 on success, 0 on failure.
int ReserveVirtualMemory(RawData* pRawData);
// Releases the reservation; nonzero on success; pBuffer is null afterwards.
int ReleaseVirtualMemory(RawData* pRawData);

// Commits the record's next page for an access violation: EXCEPTION_CONTINUE_EXECUTION
// when it did, EXCEPTION_EXECUTE_HANDLER for any other code, no record, no page left
// or a failed commit.
int PageFaultExceptionFilter(RawData* pRawData, uint32_t exceptionCode);
// Commits ahead of a copy every page that the bytes up to endOffset touch, counted and
// bounded as PageFaultExceptionFilter does it; false when no page is left (the filter
// then says so) or the commit failed.
bool CommitPagesForCopy(RawData* pRawData, uint32_t endOffset);
// The exception filter of the guarded copy: its pages are committed ahead, so any
// fault inside it is logged with its code and handled.
int CopyFaultFilter(const platform::ExceptionInfo& info);
