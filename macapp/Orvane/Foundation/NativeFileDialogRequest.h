#pragma once
// The two lines of one file-dialog exchange with the Windows-side DLL: the
// request NSP's dialog sends and the answer the host writes back. Both are
// one compact JSON object followed by a line feed.

#include "Foundation/FileDialogFilterParser.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

enum class NativeFileDialogKind { open, save, folder };

// "open", "save", "folder".
QString rawValue(NativeFileDialogKind kind);
std::optional<NativeFileDialogKind> nativeFileDialogKindFromRawValue(const QString &text);

struct NativeFileDialogRequest {
    QString token;
    NativeFileDialogKind kind = NativeFileDialogKind::open;
    std::optional<QString> title;
    std::optional<QString> okLabel;
    std::optional<QString> fileName;
    std::optional<QString> defaultExt;
    std::optional<QString> initialDir;
    bool allowMultiSelect = false;
    bool promptOverwrite = false;
    bool showHidden = false;
    std::vector<FileDialogFilter> filters;
    qint64 filterIndex = 0;

    // Strict: a missing required key, a null where a value is required, a
    // wrong JSON type or an unknown kind gives nothing. Unknown keys are
    // ignored.
    static std::optional<NativeFileDialogRequest> decode(const QByteArray &line);
    // The twelve members in their order, compact, without the line feed.
    QByteArray encode() const;
    // The file type the panel starts with: filterIndex clamped to the
    // filters (NSP may name one past either end), 0 without any.
    qint64 clampedFilterIndex() const;

    friend bool operator==(const NativeFileDialogRequest &, const NativeFileDialogRequest &) = default;
};

struct NativeFileDialogResponse {
    QString status; // "ok", "cancelled" or "error"
    QStringList paths;
    qint64 filterIndex = 0;
    std::optional<QString> error;

    static NativeFileDialogResponse ok(QStringList paths, qint64 filterIndex);
    static NativeFileDialogResponse cancelled(qint64 filterIndex);
    // status "error", paths [], filterIndex 0, error "invalid request json".
    static NativeFileDialogResponse invalidRequest();

    // "status", "paths", "filterIndex" and, when present, "error", in that
    // order; every "/" written as "\/", text outside ASCII as UTF-8; without
    // the line feed.
    QByteArray encode() const;
    static std::optional<NativeFileDialogResponse> decode(const QByteArray &line);

    friend bool operator==(const NativeFileDialogResponse &, const NativeFileDialogResponse &) = default;
};
