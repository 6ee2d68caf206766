// The allocator's arena bound and the return of free pages after large work.
#include "platform/memory/AllocatorBounds.h"

#include <malloc.h>

void TNBoundAllocatorArenas() {
#ifdef M_ARENA_MAX
  (void)mallopt(M_ARENA_MAX, kTNAllocatorArenas);  // refused only for a value it cannot take
#endif
}

void TNReturnFreedMemory() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 info = mallinfo2();
  if (info.fordblks <= kTNAllocatorKeptFreeBytes) return;
#endif
  (void)malloc_trim(0);  // whether anything went back does not matter to the caller
}
