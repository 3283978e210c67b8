// The controller takes the desktop's facilities from the program's entry.
#include "Platform/LinuxDesktopNotifications.h"
