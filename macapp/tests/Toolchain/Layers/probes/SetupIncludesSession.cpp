// Setup sits below the session, which uses it.
#include "Session/SessionLauncher.h"
