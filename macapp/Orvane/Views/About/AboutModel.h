#pragma once
// What the About window shows: the product's name, version and build, the
// disclaimer, the open-source notices and their licence texts, read from the
// engine folder's "licences" folder each time a reader asks. It reads
// nothing of the application controller.

#include "Views/About/OpenSourceNotice.h"

#include <QObject>
#include <QVariant>

class AboutModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(QString copyrightLine READ copyrightLine CONSTANT)
    Q_PROPERTY(QString disclaimer READ disclaimer CONSTANT)
    Q_PROPERTY(QString sourceOfferLine READ sourceOfferLine CONSTANT)
    Q_PROPERTY(QVariantList notices READ notices CONSTANT)

public:
    // The version and build the program carries (absent ones show "0.1.0"
    // and "1") and the folder of its licence files.
    AboutModel(std::optional<QString> version, std::optional<QString> build, QString licencesFolder,
               QObject *parent = nullptr);

    QString versionLine() const { return AboutRules::versionLine(m_version, m_build); }
    QString copyrightLine() const { return AboutRules::kCopyrightLine; }
    QString disclaimer() const { return AboutRules::kDisclaimer; }
    QString sourceOfferLine() const { return AboutRules::sourceOfferLine(); }
    // {id, name, licenceLabel, role, filename} per notice, in order.
    QVariantList notices() const;

    // The licence of the notice `id`, or the sentence naming its missing file.
    Q_INVOKABLE QString licenceText(const QString &id) const;
    // Replaces the clipboard's contents with licenceText(id) as plain text.
    Q_INVOKABLE void copyLicence(const QString &id) const;

private:
    std::optional<QString> m_version;
    std::optional<QString> m_build;
    QString m_licencesFolder;
};
