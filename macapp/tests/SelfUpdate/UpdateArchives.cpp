/*
 * Builds real zip files with libzip, along with the old installation they are meant to replace.
 * Both are written below the caller's TempDir, which must outlive the returned folder path.
 */
#include "UpdateArchives.h"

#include "SelfUpdate/InstallFolderMarker.h"

#include <QFile>

#include <zip.h>

QByteArray makeZip(const TempDir &temp, const QList<ArchiveEntry> &entries)
{
    const QString path = temp.filePath(QStringLiteral("made.zip"));
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const ArchiveEntry &entry : entries) {
        // The buffer isn't copied, and zip_close is what reads it, so `entries` must stay
        // unchanged until then.
        zip_source_t *source = zip_source_buffer(archive, entry.contents.constData(), entry.contents.size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        // Unix modes sit in the upper 16 bits: 0100644 is stored as 0x81A40000. DOS entries carry
        // none.
        if (entry.mode != 0)
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, zip_uint32_t(entry.mode) << 16);
        else
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_DOS, 0);
    }
    zip_close(archive);
    const QByteArray bytes = TempDir::readFile(path);
    QFile::remove(path);
    return bytes;
}

QString makeInstalledOrvane(const TempDir &temp)
{
    const QString root = temp.makeDir(QStringLiteral("opt/Orvane"));
    temp.writeExecutable(QStringLiteral("opt/Orvane/bin/Orvane"), "old program\n");
    temp.writeFile(QStringLiteral("opt/Orvane/VERSION"), "1.0.0\n");
    temp.writeFile(QStringLiteral("opt/Orvane/") + InstallFolderMarker::kFileName,
                   InstallFolderMarker::contents(kTestBundle));
    return root;
}
