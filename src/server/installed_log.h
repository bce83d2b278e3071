// The change log main installs, for the routes that read its published
// size.
#pragma once

#include "tlog/change_log.h"

namespace pm::server {

// Installed once by main before serving; lives as long as the process.
void InstallChangeLog(tlog::ChangeLog* log);
// nullptr when none is installed (routers built by tests).
tlog::ChangeLog* InstalledChangeLog();

}  // namespace pm::server
