/*
 * Gives a test its own folder under the system's temporary path and puts folders, plain files and
 * scripts into it. The constructor fixes the folder's resolved path, and the relative helpers
 * build on it through filePath; the static ones take whole paths and don't touch the fixture.
 * Writes and copies that fail throw, while a failed read comes back as empty bytes.
 */
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

TempDir::TempDir() : m_dir(QDir::tempPath() + QStringLiteral("/orvane-test-XXXXXX"))
{
    if (!m_dir.isValid())
        throw std::runtime_error("could not create a temporary folder");
    // Resolved so that paths compare equal to what the code under test builds.
    m_path = QFileInfo(m_dir.path()).canonicalFilePath();
}

QString TempDir::filePath(const QString &relative) const
{
    // A plain join with no cleaning, so a ".." in `relative` stays in the result.
    return m_path + QLatin1Char('/') + relative;
}

QString TempDir::makeDir(const QString &relative) const
{
    const QString path = filePath(relative);
    // mkpath also succeeds when the folder is already there, so repeated calls are fine.
    if (!QDir().mkpath(path))
        throw std::runtime_error("could not create " + path.toStdString());
    return path;
}

QString TempDir::writeFile(const QString &relative, const QByteArray &contents) const
{
    const QString path = filePath(relative);
    writeFileAt(path, contents);
    return path;
}

void TempDir::writeFileAt(const QString &path, const QByteArray &contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Truncate drops earlier contents, so a shorter rewrite leaves no old tail.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size())
        throw std::runtime_error("could not write " + path.toStdString());
}

void TempDir::copyFileTo(const QString &source, const QString &destination)
{
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // QFile::copy refuses to overwrite, so the old file goes first; having none to remove is fine.
    QFile::remove(destination);
    if (!QFile::copy(source, destination))
        throw std::runtime_error("could not copy " + source.toStdString() + " to " + destination.toStdString());
}

QString TempDir::writeExecutable(const QString &relative, const QByteArray &contents) const
{
    const QString path = writeFile(relative, contents);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                    | QFileDevice::ReadOther | QFileDevice::ExeOther);
    return path;
}

QByteArray TempDir::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}
