// The folders the helper, as root, makes ready for the users who work below
// the device root without root's rights: the daemon's user and the mobile
// user. An installed system has them from its tmpfiles.d file; the embedded
// default and a host without it get them here, so that no folder needs to be
// made by hand. Nothing happens unless the helper runs as root.
#pragma once

#include <cstdint>

// At start-up: the daemon's log folder (the helper's log lies beside the
// daemon's, so a folder the helper makes goes to the daemon's user) and,
// when the mobile user exists, the folders it writes: the data-container
// areas and, in its home, the safe-harbor staging folder and its media.
void TNHPrepareUserFolders();

// The data-container areas (each data class's folders in the container
// store): the daemon's user's, shared with the mobile user's group, mode 3775,
// so that both may make containers there and neither may move the other's,
// and what is made there is of that group (the store then opens the data
// containers it makes to the group, so that the mobile user's work may
// write in them: compatibility links, migrated data).
void TNHPrepareSharedDataAreas(uint32_t mobileGroup);
