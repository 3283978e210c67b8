#pragma once
// Where the program's folders and shipped parts are on this system.
//
// The user's folders follow the XDG base-directory rules: application data
// in $XDG_DATA_HOME/Orvane (~/.local/share/Orvane), logs in
// $XDG_STATE_HOME/Orvane/logs (~/.local/state/Orvane/logs). The shipped parts
// (the engine folder and linkwell) come from the install prefix, or from the
// build tree when the running program is the one built there.

#include <QProcessEnvironment>
#include <QString>

// The parts the package ships, as the running program finds them.
struct PackageLayout {
    // Holds tools/, shims/, cvnlocalauth/, cvnfiledialog/, fonts/ and
    // gnutls-priority.conf.
    QString engineDirectory;
    QString linkwellBinary;

    // Decided by where the running executable lies, never by which files exist.
    static PackageLayout current();
    static PackageLayout installed();
    // A build without the linkwell target names the installed linkwell.
    static PackageLayout buildTree();

    bool operator==(const PackageLayout &) const = default;
};

namespace AppLocations {
// The user's home folder.
QString homeDirectory();
// <data home>/Orvane for the given home and environment.
QString appSupportDirectory(const QString &homeDirectory, const QProcessEnvironment &environment);
// <state home>/Orvane/logs for the given home and environment.
QString logsDirectory(const QString &homeDirectory, const QProcessEnvironment &environment);
// The user's Documents folder (xdg-user-dirs), <home>/Documents when unknown.
QString documentsDirectory();
} // namespace AppLocations
