// Allowed: the program's entry builds the Linux implementations and
// the views.
#include "Platform/LinuxDesktopNotifications.h"
#include "Platform/LinuxNSPWindowDetector.h"
#include "Platform/LinuxSleepInhibitor.h"
#include "Views/Shell/OrvaneApp.h"
