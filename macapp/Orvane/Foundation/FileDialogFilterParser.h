#pragma once
// Windows file-dialog filters ("Text files", "*.txt;*.csv") turned into what
// the host's file panels understand: file-name extensions, MIME types for a
// Qt file dialog, or the statement that any file will do.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// One filter of a file-dialog request: a display name and pattern lists,
// each of one or more patterns separated by ";".
struct FileDialogFilter {
    QString name;
    QStringList specs;

    // Both keys are required, "name" a string and "specs" an array of strings.
    static std::optional<FileDialogFilter> fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    friend bool operator==(const FileDialogFilter &, const FileDialogFilter &) = default;
};

struct ParsedFileDialogFilter {
    QString name;
    // Lower-case, without the leading dot, without repeats, in first-seen order.
    QStringList extensions;
    bool allowsAnyFile = false;

    // MIME type names for QFileDialog::setMimeTypeFilters: only types the MIME
    // database knows for an extension; empty when any file is allowed.
    QStringList contentTypes() const;
    // A QFileDialog name filter such as "Maps (*.map *.bin)"; "(*)" when any
    // file is allowed.
    QString nameFilter() const;

    friend bool operator==(const ParsedFileDialogFilter &, const ParsedFileDialogFilter &) = default;
};

namespace FileDialogFilterParser {
ParsedFileDialogFilter parse(const FileDialogFilter &filter);
}
