#pragma once
// Puts a verified update archive (zip) in place of the installed program's
// folder: unpacked into a fresh folder beside it, then swapped in by rename,
// so the program is either the old one or the new one, never a mixture.

#include <QString>

// Unpacks `archive` beside `installRoot` and swaps it in; the old folder is
// removed afterwards. A folder without the install marker naming
// `bundleIdentifier` is refused before anything is written, and entries that
// would land outside the new folder (absolute names, "..", links pointing
// out) refuse the whole archive before the swap. Throws SelfUpdateError
// (installFailed); on failure `installRoot` is left as it was. Blocking: run
// it in the background.
void installUpdateArchive(const QString &archive, const QString &installRoot, const QString &bundleIdentifier);
