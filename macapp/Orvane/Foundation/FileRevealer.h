#pragma once
// Showing files and folders in the desktop's file manager. The system's
// implementation (LinuxFileRevealer) asks org.freedesktop.FileManager1 on the
// session bus (ShowFolders to open a folder, ShowItems to select an item in
// its folder) and, when no file manager answers, opens the folder with the desktop's
// default handler: Qt's launcher (xdg-open), else `gio open`. Tests use
// FakeFileRevealer.

#include <QString>

class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    // Opens the folder.
    virtual void openFolder(const QString &folder) = 0;
    // Opens the item's folder with the item selected.
    virtual void revealItem(const QString &path) = 0;
};
