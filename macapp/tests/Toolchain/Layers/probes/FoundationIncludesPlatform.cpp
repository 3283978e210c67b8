// Foundation holds the interfaces; a Linux implementation is not for it to see.
#include "Platform/LinuxSleepInhibitor.h"
