// Boot-time work of the daemon: the seam where the helper-backed steps go.
#include "daemon/TNBootTimeWork.h"

void TNBootTimeWorkBeforeLog() {}

void TNBootTimeWorkAfterLog() {}

void TNRegisterPlatformEventHandler(const std::shared_ptr<WorkQueue>&) {}
