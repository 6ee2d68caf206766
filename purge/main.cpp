// PurganaFolivo: registers the book library's callbacks with the
// cache-deletion service and parks the main thread; the calls arrive on the
// service layer's own threads.
#include "platform/runloop/RunLoop.h"
#include "purge/LVPurgana.h"

int main() {
  // The service keeps no state and reports nothing of its own: a failed
  // registration leaves a program that is simply never called.
  (void)LVPurganaRegisterCallbacks();
  RunLoopRun();
  return 0;
}
