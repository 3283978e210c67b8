// Allowed: the controller drives the session.
#include "Session/SessionLauncher.h"
