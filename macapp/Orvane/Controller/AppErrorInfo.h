#pragma once
// The content of one error card: a heading, what happened and what to do, the
// underlying error's text and the label of the card's main button.

#include <QString>

#include <optional>

struct AppErrorInfo {
    QString title;
    QString message;
    // The underlying error's text, trimmed; absent when nothing is left.
    std::optional<QString> details;
    // Absent when the card has no main button.
    std::optional<QString> primaryActionTitle;

    bool operator==(const AppErrorInfo &) const = default;
};
