#pragma once
// Scripted stand-ins of the USB bridge for the session launcher's failure
// cases, shell scripts in support/bridge-standins/ that the launcher can run
// in place of linkwell.

#include <QString>

namespace BridgeStandIns {

enum class Kind {
    silent,      // prints nothing and runs until killed
    stubBackend, // ready line and a banner naming the "stub" backend, then runs
    earlyExit,   // one line on standard error and exit status 3 at once
    ignoresTerm, // ignores SIGTERM and ends only on SIGKILL
    bindFailure, // linkwell's bind-failure line and its exit status 2
    ready,       // ready line, a "libftdi" banner and an "attached" event at once, then runs (see the script for its port)
    readyWithoutBackend, // ready line only, then runs
    noReadyLine, // the real linkwell (ORVANE_STANDIN_LINKWELL) without its ready line
};

// The absolute path of the executable script of `kind`.
QString path(Kind kind);

} // namespace BridgeStandIns
