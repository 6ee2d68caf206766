// Stands in for the platform allocator's handing back of freed memory: the C library's allocator keeps freed blocks in per-thread arenas, so a program whose threads come and go with requests holds on to the peak of every arena; these bound the arenas and return what is free.
// It does not do: limit what is in use, or return memory that is still allocated.
// Failure: none reported; an allocator without these controls is left as it is.
#pragma once

#include <cstddef>

// The arenas each program may have at most: a few, however many threads serve requests.
inline constexpr int kTNAllocatorArenas = 2;
// Free memory the allocator may keep before a request's end hands it back.
inline constexpr size_t kTNAllocatorKeptFreeBytes = 4u << 20;

// At start-up, before any thread is made: at most kTNAllocatorArenas arenas.
void TNBoundAllocatorArenas();
// After a request: when more than kTNAllocatorKeptFreeBytes lie free in the
// arenas, gives the free pages back to the system.
void TNReturnFreedMemory();
