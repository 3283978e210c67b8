/*
 * Turns the notice list into plain maps that QML can read, and finds a licence's text by notice
 * id. copyLicence() goes through licenceText(), so the copied text is produced the same way as the
 * displayed one.
 */
#include "Views/About/AboutModel.h"

#include <QClipboard>
#include <QGuiApplication>

AboutModel::AboutModel(std::optional<QString> version, std::optional<QString> build, QString licencesFolder,
                       QObject *parent)
    : QObject(parent)
    , m_version(std::move(version))
    , m_build(std::move(build))
    , m_licencesFolder(std::move(licencesFolder))
{
}

QVariantList AboutModel::notices() const
{
    QVariantList list;
    // The map keys are the names QML delegates read, so renaming one here breaks them without a
    // compile error.
    for (const OpenSourceNotice &notice : OpenSourceNotice::all())
        list.append(QVariantMap{{QStringLiteral("id"), notice.id},
                                {QStringLiteral("name"), notice.name},
                                {QStringLiteral("licenceLabel"), notice.licenceLabel},
                                {QStringLiteral("role"), notice.role},
                                {QStringLiteral("filename"), notice.filename}});
    return list;
}

QString AboutModel::licenceText(const QString &id) const
{
    const std::optional<OpenSourceNotice> notice = OpenSourceNotice::withId(id);
    // An unknown id has no filename to report, so the id itself goes into the missing-file
    // sentence.
    return notice ? notice->licenceText(m_licencesFolder) : AboutRules::missingLicenceText(id);
}

void AboutModel::copyLicence(const QString &id) const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->clear();
    clipboard->setText(licenceText(id));
}
