#pragma once
// A user-facing error card: what the main window's error cards show. The
// error mapper makes most of them; the controller publishes them and the
// views never change them.

#include <QString>

#include <optional>

struct AppErrorInfo {
    QString title;
    QString message;
    // The technical detail behind the error, such as the underlying error's
    // trimmed description.
    std::optional<QString> details;
    // The title of the action the screen offers for this card ("Retry").
    std::optional<QString> primaryActionTitle;

    bool operator==(const AppErrorInfo &) const = default;
};
