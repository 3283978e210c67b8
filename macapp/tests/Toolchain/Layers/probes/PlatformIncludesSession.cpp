// The Linux implementations know the interfaces of Foundation, never an engine.
#include "Session/SessionLauncher.h"
