// Reservations of finished responses, kept for the next responses so that a
// request need not map and unmap its address space.
#pragma once

#include <cstddef>
#include <cstdint>

// A kept reservation of exactly `size` bytes (nothing committed), or
// null when none is kept.
uint8_t* TakeKeptReservation(size_t size);
// Keeps a reservation whose pages are all decommitted; false when
// enough are kept already (the caller then unmaps it).
bool KeepReservation(uint8_t* block, size_t size);
