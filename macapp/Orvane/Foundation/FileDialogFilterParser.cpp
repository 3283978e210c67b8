/*
 * Reads a file-dialog filter from JSON, reduces its patterns to bare extensions and renders those
 * for a Qt dialog as MIME types or a name filter. parse() sets allowsAnyFile, and both renderings
 * check it before they look at the extensions.
 */
#include "Foundation/FileDialogFilterParser.h"

#include <QJsonArray>
#include <QMimeDatabase>
#include <QSet>

std::optional<FileDialogFilter> FileDialogFilter::fromJson(const QJsonObject &object)
{
    const QJsonValue name = object.value(QLatin1String("name"));
    const QJsonValue specs = object.value(QLatin1String("specs"));
    if (!name.isString() || !specs.isArray())
        return std::nullopt;
    FileDialogFilter filter;
    filter.name = name.toString();
    // One entry that is not a string rejects the whole filter, while an empty array is accepted
    // and later parses as any file.
    for (const QJsonValue &spec : specs.toArray()) {
        if (!spec.isString())
            return std::nullopt;
        filter.specs.append(spec.toString());
    }
    return filter;
}

QJsonObject FileDialogFilter::toJson() const
{
    return QJsonObject{{QLatin1String("name"), name}, {QLatin1String("specs"), QJsonArray::fromStringList(specs)}};
}

QStringList ParsedFileDialogFilter::contentTypes() const
{
    if (allowsAnyFile)
        return {};
    // The MIME database's counterpart of "generic data": every type that is
    // not a folder or another special node inherits it.
    static const QString kGenericData = QStringLiteral("application/octet-stream");
    const QMimeDatabase database;
    QStringList types;
    QSet<QString> seen;
    for (const QString &extension : extensions) {
        const QString lower = extension.toLower();
        if (lower.isEmpty() || seen.contains(lower))
            continue;
        seen.insert(lower);
        // Only the first suitable type is taken for each extension, and an extension without one
        // adds nothing. The list can therefore be empty even when allowsAnyFile is false.
        for (const QMimeType &type : database.mimeTypesForFileName(QStringLiteral("file.") + lower)) {
            if (type.isValid() && !type.isDefault() && type.inherits(kGenericData)) {
                if (!types.contains(type.name()))
                    types.append(type.name());
                break;
            }
        }
    }
    return types;
}

QString ParsedFileDialogFilter::nameFilter() const
{
    if (allowsAnyFile)
        return name + QStringLiteral(" (*)");
    QStringList patterns;
    for (const QString &extension : extensions)
        patterns.append(QStringLiteral("*.") + extension);
    return name + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

namespace FileDialogFilterParser {

ParsedFileDialogFilter parse(const FileDialogFilter &filter)
{
    QStringList extensions;
    // A filter without patterns restricts nothing.
    bool anyFile = filter.specs.isEmpty();

    for (const QString &spec : filter.specs) {
        for (const QString &rawPiece : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString piece = rawPiece.trimmed();
            if (piece.isEmpty())
                continue;
            if (piece == QLatin1String("*") || piece == QLatin1String("*.*")) {
                anyFile = true;
                continue;
            }
            QString extension;
            // The order of these tests matters for compound extensions: "*.tar.gz" gives "tar.gz",
            // but "data.tar.gz" falls through to the last dot and gives "gz". A bare "csv" is
            // taken as the extension itself.
            if (piece.startsWith(QLatin1String("*.")))
                extension = piece.mid(2);
            else if (piece.startsWith(QLatin1Char('.')))
                extension = piece.mid(1);
            else if (const qsizetype dot = piece.lastIndexOf(QLatin1Char('.')); dot >= 0)
                extension = piece.mid(dot + 1);
            else
                extension = piece;
            extension = extension.toLower();
            // "*." and "name." name no extension at all: any file will do.
            if (extension == QLatin1String("*") || extension.isEmpty()) {
                anyFile = true;
                continue;
            }
            if (!extensions.contains(extension))
                extensions.append(extension);
        }
    }

    ParsedFileDialogFilter parsed;
    parsed.name = filter.name;
    parsed.extensions = extensions;
    // One wildcard opens the whole filter: "*.txt;*.*" keeps "txt" in the list but still allows
    // any file. Specs holding only separators or blanks, such as ";", leave no extension and end
    // up the same way.
    parsed.allowsAnyFile = anyFile || extensions.isEmpty();
    return parsed;
}

} // namespace FileDialogFilterParser
