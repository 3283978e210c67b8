#pragma once
// Three small parsers that setup uses to name things: the file version of a
// Windows executable (from its fixed version record, found by a byte search),
// a dotted version inside a file name, and the file name of an HTTP
// Content-Disposition header. Pure functions; none means nothing found.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace PEVersionReader {

std::optional<QString> parseFixedFileInfoVersion(QByteArrayView data);
std::optional<QString> parseVersion(const QString &fileName);
std::optional<QString> parseContentDispositionFilename(const std::optional<QString> &header);

} // namespace PEVersionReader
