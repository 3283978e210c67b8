#pragma once
// Numbers in texts that the host's logs and messages define with printf
// formats ("%.1f", "%.0f").

#include <QString>

// `value` with `decimals` decimals exactly as printf's "%.<decimals>f" writes
// it in the C locale: an exact tie rounds to even there (0.25 -> "0.2"),
// while Qt's own formatting (QString::arg and QString::asprintf alike) rounds
// it away from zero.
QString printfFixed(double value, int decimals);
