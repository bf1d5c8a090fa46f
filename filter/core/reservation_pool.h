// Reservations of finished responses, kept for the next responses so that a
// request need not map and unmap its address space.
#pragma once

#include <cstddef>
#include <cstdint>

// A kept reservation of exactly `size` bytes, or null when none is kept. Its first
// *backedBytes bytes are still backed by memory, all of them zero; the rest of it
// holds nothing.
uint8_t* TakeKeptReservation(size_t size, size_t* backedBytes);
// Keeps a reservation whose first backedBytes bytes are backed and zero and whose
// other pages hold nothing; false when enough are kept already (the caller then
// unmaps it).
bool KeepReservation(uint8_t* block, size_t size, size_t backedBytes);
// Unmaps every kept reservation (at stop: a stopped filter holds no memory for
// responses to come).
void DropKeptReservations();
