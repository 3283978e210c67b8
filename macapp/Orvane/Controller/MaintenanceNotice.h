#pragma once
// How a maintenance action's result is shown: the banner kinds it uses.

enum class MaintenanceNoticeKind { info, warning, error };
