/*
 * Keeps the outcome of a self-check as a JSON record in the prefix and derives that outcome from a
 * program's exit code and output. The record is bound to the SHA-256 digests of the system32 and
 * syswow64 DLLs: write() hashes them as they are at that moment, and read() hashes them again and
 * accepts the record only when both agree. Replacing either DLL therefore voids the answer without
 * anyone deleting the file.
 */
#include "Setup/LocalSignInCheck.h"

#include "Foundation/FileOperations.h"
#include "Foundation/ProcessRunner.h"
#include "Setup/SetupEngine.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kRecordName = QStringLiteral("cvnlocalauth-check.json");
const QString kSelfCheckPrefix = QStringLiteral("cvnlocalauth self-check: ");

struct InstalledDigests {
    std::optional<QString> system32;
    std::optional<QString> syswow64;
};

InstalledDigests installedDigests(const QString &prefix)
{
    return {SetupEngine::sha256Hex(joinPath(prefix, QStringLiteral("drive_c/windows/system32/cvnlocalauth.dll"))),
            SetupEngine::sha256Hex(joinPath(prefix, QStringLiteral("drive_c/windows/syswow64/cvnlocalauth.dll")))};
}

} // namespace

namespace LocalSignInCheckRecord {

QString path(const QString &prefix)
{
    return joinPath(prefix, kRecordName);
}

LocalSignInCheck read(const QString &prefix)
{
    QFile file(path(prefix));
    if (!file.open(QIODevice::ReadOnly))
        return LocalSignInCheck::notChecked;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(64 * 1024));
    const QJsonObject record = document.object();
    const QJsonValue works = record.value(QStringLiteral("works"));
    const QJsonValue system32 = record.value(QStringLiteral("system32"));
    const QJsonValue syswow64 = record.value(QStringLiteral("syswow64"));
    // A file that does not parse yields an empty object, so broken JSON ends here as well as
    // missing or wrongly typed keys.
    if (!works.isBool() || !system32.isString() || !syswow64.isString())
        return LocalSignInCheck::notChecked;
    const InstalledDigests installed = installedDigests(prefix);
    if (installed.system32 != system32.toString() || installed.syswow64 != syswow64.toString())
        return LocalSignInCheck::notChecked;
    return works.toBool() ? LocalSignInCheck::works : LocalSignInCheck::fails;
}

void write(const QString &prefix, bool works, const QString &reason)
{
    const InstalledDigests installed = installedDigests(prefix);
    QJsonObject record;
    record.insert(QStringLiteral("works"), works);
    record.insert(QStringLiteral("reason"), reason);
    // A digest that could not be had is stored as an empty string. In read() an absent digest
    // equals no string, so the record does not count while that DLL still cannot be hashed.
    record.insert(QStringLiteral("system32"), installed.system32.value_or(QString()));
    record.insert(QStringLiteral("syswow64"), installed.syswow64.value_or(QString()));
    record.insert(QStringLiteral("checkedAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    writeFileAtomically(path(prefix), QJsonDocument(record).toJson(QJsonDocument::Indented));
}

} // namespace LocalSignInCheckRecord

std::optional<QString> localSignInCheckFailure(int exitCode, const QString &output)
{
    QString said;
    for (const QString &line : ProcessRunner::splitAtLineSeparators(output)) {
        const QString trimmed = line.trimmed();
        // Later matching lines overwrite earlier ones, so the last self-check line decides; other
        // output is ignored.
        if (trimmed.startsWith(kSelfCheckPrefix))
            said = trimmed.mid(kSelfCheckPrefix.size());
    }
    // Success needs both the zero exit code and the closing word. With a non-zero code, even a
    // line ending in " ready" is handed back as the reason.
    if (exitCode == 0 && said.endsWith(QLatin1String(" ready")))
        return std::nullopt;
    if (said.isEmpty())
        return QStringLiteral("the self-check ended with code %1 and said nothing").arg(exitCode);
    return said;
}
