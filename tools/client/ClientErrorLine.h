// The one line the client tool prints on standard error for a reply with an
// error: "error: DESCRIPTION (DOMAIN CODE, LEGACY)" and, when it says more,
// ": " and the underlying error's description. Paths into the daemon's
// staging copy of a package (".../com.corvane.mobile.tavrind.staging/
// temp.XXXXXX/extracted/...") and into the client's own copy are shown by
// the package as the user gave it: the zip archive's or directory's path,
// followed by the path inside it ("Hello.zip/Payload/Hello.app").
#pragma once

#include <string>

#include "platform/foundation/TNError.h"

// The package of an install, as the user named it and as the daemon got it.
struct ClientPackagePaths {
  std::string given;       // as the user gave it
  std::string handedOver;  // the absolute path the daemon was given (the client's copy, or the package)
  bool bundleDirectory = false;  // a directory without a "Payload" folder: the bundle itself
};

// text with each path into the staging copy of the package, or into the
// handed-over item, shown by the package as given.
std::string ClientShowPathsByPackage(const std::string& text, const ClientPackagePaths& package);

// The error's line, without "error: " before it and without a line break;
// package, when not null, shows the package's paths as the user gave it.
std::string ClientErrorLine(const TNError& error, const ClientPackagePaths* package);
