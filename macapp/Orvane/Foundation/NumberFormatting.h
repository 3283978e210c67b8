#pragma once
// Numbers in texts that the host's logs and messages define with printf
// formats ("%.1f", "%.0f").

#include <QString>

// `value` with `decimals` decimals exactly as printf's "%.<decimals>f" writes
// it in the C locale: an exact tie rounds to even there (0.25 -> "0.2"),
// while Qt's own formatting (QString::arg and QString::asprintf alike) rounds
// it away from zero.
QString printfFixed(double value, int decimals);

// A byte count in the decimal file-size style, in megabytes below a
// gigabyte and in gigabytes from there ("0 MB", "12.3 MB", "250 MB",
// "1.25 GB"); a negative count reads as 0.
QString formatFileSizeMBGB(qint64 bytes);
