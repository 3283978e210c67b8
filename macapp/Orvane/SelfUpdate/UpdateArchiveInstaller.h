#pragma once
// Puts a verified update archive (zip) in place of the installed program's
// folder: unpacked into a fresh folder beside it, then swapped in by rename,
// so the program is either the old one or the new one, never a mixture.

#include <QString>
#include <QtGlobal>

// What one update archive may unpack to. Orvane's installation holds a few
// hundred files and some tens of MiB; the caps stand far above that and keep
// a broken archive from filling the disk or its table of files.
struct UpdateArchiveLimits {
    static constexpr qint64 kMaxEntries = 20'000;
    static constexpr quint64 kMaxUnpackedBytes = quint64(1) << 30; // 1 GiB: files and link texts together

    qint64 maxEntries = kMaxEntries;
    quint64 maxUnpackedBytes = kMaxUnpackedBytes;
};

// Unpacks `archive` beside `installRoot` and swaps it in; the old folder is
// removed afterwards. A folder without the install marker naming
// `bundleIdentifier` is refused before anything is written. The whole
// archive is refused before the swap when it holds more than the limits
// allow, or an entry that would land outside the new folder: an absolute
// name, a "..", a folder on its way that is a link leading out (every entry
// is resolved on disk, beneath the new folder, and nothing is ever written
// through a link), or a link whose text is absolute or holds a NUL, or that
// does not lead to an entry inside the new folder once all are unpacked.
// Modes lose the group and other write bits (and set-id bits); folders are
// 0755. Throws SelfUpdateError (installFailed); on failure `installRoot` is
// left as it was and nothing of the new folder remains. Blocking: run it in
// the background.
void installUpdateArchive(const QString &archive, const QString &installRoot, const QString &bundleIdentifier,
                          UpdateArchiveLimits limits = {});
