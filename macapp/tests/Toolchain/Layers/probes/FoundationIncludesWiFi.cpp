// Foundation sits below every engine.
#include "WiFi/WiFiNetworkMonitor.h"
