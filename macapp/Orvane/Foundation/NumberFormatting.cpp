#include "Foundation/NumberFormatting.h"

#include <algorithm>
#include <charconv>

QString printfFixed(double value, int decimals)
{
    // std::to_chars writes the exact value correctly rounded, as glibc's
    // printf does, but ignores the process locale that Qt sets up.
    char text[400];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (end.ec != std::errc())
        return QString::number(value, 'f', decimals);
    return QString::fromLatin1(text, int(end.ptr - text));
}

QString formatFileSizeMBGB(qint64 bytes)
{
    const double value = static_cast<double>(std::max<qint64>(bytes, 0));
    if (value >= 1e9)
        return QString::number(value / 1e9, 'f', 2) + QStringLiteral(" GB");
    const double megabytes = value / 1e6;
    return QString::number(megabytes, 'f', megabytes >= 100 || megabytes == 0 ? 0 : 1) + QStringLiteral(" MB");
}
