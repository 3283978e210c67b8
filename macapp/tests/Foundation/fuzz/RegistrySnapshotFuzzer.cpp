// Any bytes as a pair of hives: the snapshot and every reader must return
// (no crash, no sanitizer report) whatever the text holds.
#include "Foundation/OfflineRegistrySnapshot.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView raw(reinterpret_cast<const char *>(data), qsizetype(size));
    // Half of the inputs get the header so that they reach the readers; an
    // odd first byte puts the text in the user hive instead.
    QByteArray text = (size > 0 && (data[0] & 2)) ? QByteArray("WINE REGISTRY Version 2\n") + raw.toByteArray()
                                                  : raw.toByteArray();
    const bool asUser = size > 0 && (data[0] & 1);
    const OfflineRegistrySnapshot snapshot = asUser ? OfflineRegistrySnapshot::fromHiveTexts({}, text)
                                                    : OfflineRegistrySnapshot::fromHiveTexts(text, {});
    (void)snapshot;

    using S = OfflineRegistrySnapshot;
    (void)S::parseSystemRegDotNetRelease(raw);
    (void)S::parseSystemRegLsa(raw);
    (void)S::parseSystemRegNativeFileDialog(raw);
    (void)S::parseUserRegDisplaySettings(raw);
    (void)S::parseRegStringValue(raw, "Auto");
    (void)S::parseRegDWORDNumber(raw);
    return 0;
}
