// The views sit above the controller.
#include "Views/Shell/OrvaneApp.h"
