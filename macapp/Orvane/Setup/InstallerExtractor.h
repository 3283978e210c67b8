#pragma once
// Takes the three MSI packages that the workspace needs out of the maker's
// self-extracting installer without running it: scans the footer records in
// the file's last 2 MiB, picks the packages by name, checks the OLE signature
// and copies each into the extracted folder. Records and payloads are taken
// only from bytes that the Authenticode signature covers, so nothing unsigned
// is ever installed.

#include "Foundation/Errors.h"
#include "Setup/PEImageLayout.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

class InstallerReadFile;

struct InstallerEntry {
    QString rawName;   // as the record holds it, possibly with folders
    QString fileName;  // its last path component
    quint64 offset = 0;
    quint64 size = 0;
    bool operator==(const InstallerEntry &) const = default;
};

struct ExtractedMSIs {
    QString nspMSI;
    QString updaterMSI;
    QString dlvMSI;
    bool operator==(const ExtractedMSIs &) const = default;
};

class InstallerExtractorError : public OrvaneError {
public:
    enum class Kind { missingRequiredEntry = 1, invalidOLEMagic, readFailure, fileTooSmall };

    static InstallerExtractorError missingRequiredEntry(const QString &prefix, const QStringList &foundMSIs);
    static InstallerExtractorError invalidOLEMagic(const QString &fileName, const QString &foundHex);
    static InstallerExtractorError readFailure(const QString &detail);
    static InstallerExtractorError fileTooSmall();

    Kind kind() const noexcept { return m_kind; }
    const QString &prefix() const noexcept { return m_prefix; }
    const QStringList &foundMSIs() const noexcept { return m_foundMSIs; }
    const QString &fileName() const noexcept { return m_fileName; }
    const QString &foundHex() const noexcept { return m_foundHex; }
    const QString &detail() const noexcept { return m_detail; }

    static inline const QString kDomain = QStringLiteral("Orvane.InstallerExtractor");

private:
    InstallerExtractorError(Kind kind, const QString &message);
    Kind m_kind;
    QString m_prefix;
    QStringList m_foundMSIs;
    QString m_fileName;
    QString m_foundHex;
    QString m_detail;
};

namespace InstallerExtractor {

using ProgressCallback = std::function<void(const QString &)>;  // called on the extracting thread

inline constexpr char kNSPPrefix[] = "NSPSetup";
inline constexpr char kUpdaterPrefix[] = "NexusUpdaterSetup";
inline constexpr char kDLVPrefix[] = "DLVSetup";

// Throws InstallerExtractorError or FileSystemError.
ExtractedMSIs extractRequiredMSIs(const QString &installer, const QString &destinationFolder,
                                  const ProgressCallback &onProgress = {});
// The same on Qt's thread pool; onProgress is called there.
QCoro::Task<ExtractedMSIs> extractRequiredMSIsAsync(QString installer, QString destinationFolder,
                                                   ProgressCallback onProgress = {});

// The three packages already in the folder, from the disk alone; never throws.
std::optional<ExtractedMSIs> findExistingExtractedMSIs(const QString &folder);

// The steps, public for their tests.
QList<InstallerEntry> parseFooterEntries(const QString &installer);
// Scans a tail of the file; only records and payloads that lie wholly in
// signedBytes are taken.
QList<InstallerEntry> parseFooterEntries(QByteArrayView tail, quint64 totalFileSize, const SignedRegions &signedBytes);
// The bytes of the installer that its signature covers (none for a file
// that is not a signed PE), read with the verifier's own layout code.
SignedRegions signedRegionsOf(InstallerReadFile &installer);
std::optional<QString> decodePrintableUTF16LE(QByteArrayView bytes);
QString leafFileName(const QString &name);
InstallerEntry findMSIEntry(const QList<InstallerEntry> &entries, const QString &prefix);
QString extractAndValidateMSI(const InstallerEntry &entry, InstallerReadFile &installer, const QString &folder);

} // namespace InstallerExtractor
