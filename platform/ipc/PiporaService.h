// Stands in for how the platform's inter-process service layer names, finds and
// starts services: one Unix-domain stream socket per service name in a runtime
// directory below the device root that only its owner can write; sockets handed
// over by systemd (LISTEN_FDS); and, where nothing listens, the service's
// program named in a service registry below the device root, started by the client.
// It does not do: stop idle services (their listeners do, PiporaListener.h),
// restart crashed ones (the next client starts one anew), or pass sockets on
// to other users' services.
// Failure: every call gives a POSIX- or general-domain error value naming what
// failed; a service that cannot be reached or started gives no connection.
#pragma once

#include <string>

#include "platform/foundation/TNError.h"

// <device root>/private/var/run/pipora
std::string PiporaRuntimeDirectory();
// <device root>/System/Library/Pipora/Services: "<service name>.plist" each,
// {"Program": absolute path, "ProgramArguments": [strings, optional]}.
std::string PiporaServiceRegistryDirectory();

// Opens a directory below the runtime directory (the runtime directory itself
// for an empty relative path), creating missing components with mode 0755 when
// create is set, without following a link at its end, and checks that only its
// owner, root or this process's user, can write it. -1 and a POSIX error otherwise.
[[nodiscard]] int PiporaOpenRuntimeDirectory(const std::string& relative, bool create, TNErrorRef* error);
// The address of socket `name` in an opened directory (through /proc/self/fd,
// so that a long device root fits); false when even that is too long.
struct sockaddr_un;
[[nodiscard]] bool PiporaSocketAddressAt(int dirFd, const std::string& name, sockaddr_un* address);

// Letters, digits, '.', '-' and '_', not starting with '.', at most 96 bytes.
bool PiporaIsValidServiceName(const std::string& name);

// A connected stream socket to the service, starting it from the service
// registry when nothing listens. -1 when it cannot be made.
[[nodiscard]] int PiporaConnectToService(const std::string& name, TNErrorRef* error);

// The listening socket of a service: one handed over through LISTEN_FDS when
// there is one for this name, else a new one bound in the runtime directory
// (which is created when missing and must be trusted). *lockFd receives the
// descriptor whose lock marks the service as taken; -1 when inherited.
[[nodiscard]] int PiporaListenForService(const std::string& name, int* lockFd, TNErrorRef* error);

// Tells a client that started this program that the service now listens.
void PiporaSignalServiceReady(const std::string& name);

// The name a service listener serves: $PIPORA_SERVICE_NAME, else the name of a
// socket handed over by systemd, else the service registry entry whose
// program is this executable. Empty when none is known.
std::string PiporaServiceNameOfThisProcess();
