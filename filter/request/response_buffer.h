// The page-committed response buffer of a RawData record.
#pragma once

#include <atomic>
#include <cstdint>

#include "filter/request/raw_data.h"

// Reservations currently held, and reservations whose release failed.
extern std::atomic<int32_t> lReservedBlocks;
extern std::atomic<int32_t> lUnreleasedBlocks;

// Reserves PageSize x MaxPages bytes for the record; 1 on success, 0 on failure.
int ReserveVirtualMemory(RawData* pRawData);
// Releases the reservation; nonzero on success; pBuffer is null afterwards.
int ReleaseVirtualMemory(RawData* pRawData);
