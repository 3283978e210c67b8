// Any bytes as one line of the updater tool: parse() must return (no crash,
// no sanitizer report) whatever the line holds, and a line it reads must
// read the same again with blanks around it.
#include "Updates/UpdaterCLIEvent.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<UpdaterCLIEvent> event = UpdaterCLIEvent::parse(line);
    if (event && UpdaterCLIEvent::parse(QStringLiteral("  ") + line + QStringLiteral("\r\n")) != event)
        std::abort();
    return 0;
}
