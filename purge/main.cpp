// PurganaFolivo: registers the book library's callbacks with the
// cache-deletion service and parks the main thread; the calls arrive on the
// service layer's own threads.
#include "platform/memory/AllocatorBounds.h"
#include "platform/runloop/RunLoop.h"
#include "purge/LVPurgana.h"

int main() {
  // Before any thread: freed memory stays in a few arenas, not one per thread.
  TNBoundAllocatorArenas();
  // The service keeps no state and reports nothing of its own: a failed
  // registration leaves a program that is simply never called.
  (void)LVPurganaRegisterCallbacks();
  RunLoopRun();
  return 0;
}
