#pragma once
// Failures of the application's own update: the feed, the download, the
// archive's integrity and its installation.

#include "Foundation/Errors.h"

class SelfUpdateError : public OrvaneError {
public:
    enum class Kind { feedUnavailable = 1, feedInvalid, downloadFailed, integrityFailed, installFailed };
    SelfUpdateError(Kind kind, const QString &userMessage, const QString &cause = {});
    Kind kind() const noexcept { return m_kind; }
    static inline const QString kDomain = QStringLiteral("Orvane.SelfUpdate");
    static inline const QString kIntegrityMessage =
        QStringLiteral("The downloaded Orvane update failed its integrity check and was not installed.");
    // The program does not run from a folder of Orvane's own installation,
    // so there is nothing the update may replace.
    static inline const QString kNotOwnFolderMessage =
        QStringLiteral("This copy of Orvane can't update itself because it isn't installed in a folder of its own. "
                       "Newer versions of Orvane are on the Haltech website.");

private:
    Kind m_kind;
};
