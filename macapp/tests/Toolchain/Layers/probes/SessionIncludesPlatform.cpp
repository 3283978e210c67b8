// An engine is handed its facilities through their interfaces and never
// builds a Linux implementation itself.
#include "Platform/LinuxNSPWindowDetector.h"
