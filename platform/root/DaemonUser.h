// The daemon's user: who owns installed content, whom the helper serves and
// hands staged items to, who may write the container store's cache. It is a
// setting, never a fixed id: another service may own any id picked here.
// It does not do: make the user (sysusers.d does, when deployed).
// Failure: a name that does not resolve is logged and counts as unset.
#pragma once

#include <cstdint>

struct TNDaemonUserIdentity {
  uint32_t uid;
  uint32_t gid;
};

// Read afresh at each call (tests change the settings):
//   uid: $TAVRIN_DAEMON_UID, else the user named by $TAVRIN_DAEMON_USER (a
//        name, or a number), else this process's effective user;
//   gid: $TAVRIN_DAEMON_GID, else that named user's primary group, else this
//        process's effective group.
// So the daemon, run under its own user, needs no setting; the helper, as
// root, is told by its unit, or inherits the setting from the daemon that
// started it on demand.
TNDaemonUserIdentity TNDaemonUser();
