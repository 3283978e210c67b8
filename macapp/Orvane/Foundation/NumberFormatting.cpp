#include "Foundation/NumberFormatting.h"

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
