#pragma once
// The fixtures a script builds once per build tree (signed installers, the
// setup's stand-ins): where the scripts and their output live, and one run of
// a script per test process. Each script returns at once when its stamp is
// current, so a run after CTest's fixture test costs nothing.

#include <QString>
#include <QStringList>

namespace testsupport {

// `relative` inside the source tree: ORVANE_SOURCE_DIR, or, for a test run
// directly, the tree this file's own source lies in.
QString sourcePath(const QString &relative);

// <ORVANE_BINARY_DIR>/test-fixtures/<name> (the temporary folder stands in
// for a build tree outside the launcher).
QString fixtureFolder(const QString &name);

// Runs `bash <script> <folder> <arguments...>` the first time a process asks
// for `folder` and returns `folder`; throws std::runtime_error with the
// script's output, naming `what`, when it fails.
QString buildOnce(const QString &script, const QString &folder, const QStringList &arguments, const char *what);

} // namespace testsupport
