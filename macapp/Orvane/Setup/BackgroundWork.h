#pragma once
// The helper moved to Foundation, which uses it too; this keeps includes of
// the old place building.
#include "Foundation/BackgroundWork.h"
