#pragma once
// Whether the sign-in package installed in the workspace signs anyone in on
// this runtime. Step 6 and the workspace repair run the package's own
// self-check once for each pair of installed DLLs, in both widths, and keep
// its answer beside the workspace's registry, in
// <prefix>/cvnlocalauth-check.json; the inspection reads it back, valid only
// for the DLLs it was made with.

#include "Setup/SetupSnapshot.h"

#include <QString>

#include <optional>

namespace LocalSignInCheckRecord {

QString path(const QString &prefix);

// The recorded answer when it was made for the DLLs installed now;
// notChecked when there is none, it cannot be read, or the DLLs changed.
LocalSignInCheck read(const QString &prefix);

// Records the answer for the DLLs installed now. Throws FileSystemError.
void write(const QString &prefix, bool works, const QString &reason);

} // namespace LocalSignInCheckRecord

// What one width's self-check said: none when it worked, else the reason.
// `output` is the program's, `exitCode` as the host received it.
std::optional<QString> localSignInCheckFailure(int exitCode, const QString &output);
