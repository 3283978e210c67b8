// The maker's updates and the session are engines apart.
#include "Session/SessionLauncher.h"
