// Allowed: the launch writes the Wi-Fi shim's state file.
#include "WiFi/WiFiNetworkMonitor.h"
