/*
 * Builds a throwaway folder in which wine, wine64 and wineserver are the same shell script, which
 * finds out from its own file name which program it plays. The two sides talk only through files
 * under wine/: respond() leaves answers in responses/, the script looks them up when it is run,
 * and what it records is read back by the accessors. An answer therefore has to be set before the
 * call it is meant for, and the accessors give empty results until a call has been made.
 */
#include "FakeWineRoot.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

namespace {

// The call is logged before any answer is given, so a call that is killed during its delay still
// shows up. Output comes before the sleep, and a key with no .code file exits with 0. For regedit
// the third argument is turned back into a host path, Z:\tmp\a.reg becoming /tmp/a.reg, and the
// file is copied at once because the caller may delete it afterwards.
const char kScript[] = R"SH(#!/bin/sh
root=$(cd "$(dirname "$0")/.." && pwd)
name=$(basename "$0")
key=$name
for part in "$1" "$2"; do [ -n "$part" ] && key="$key-$part"; done
key=$(printf '%s' "$key" | tr '/ ' '__')
printf '%s|%s|WINEDEBUG=%s|WINEDLLOVERRIDES=%s|%s\n' "$key" "$*" "$WINEDEBUG" "${WINEDLLOVERRIDES-<unset>}" "$(pwd)" >> "$root/calls.log"
if [ "$1" = "regedit" ]; then
  file=$(printf '%s' "$3" | sed -e 's/^Z://' -e 's/\\/\//g')
  printf '%s' "$file" > "$root/last-reg-path"
  cp "$file" "$root/last.reg"
  printf '%s %s' "$(stat -c %a "$file")" "$(stat -c %a "$(dirname "$file")")" > "$root/last-reg-modes"
fi
[ -f "$root/responses/$key.out" ] && cat "$root/responses/$key.out"
[ -f "$root/responses/$key.delay" ] && sleep "$(cat "$root/responses/$key.delay")"
[ -f "$root/responses/$key.code" ] && exit "$(cat "$root/responses/$key.code")"
exit 0
)SH";

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure too, so a test stops here and not later on a truncated
    // script or answer.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace

FakeWineRoot::FakeWineRoot()
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder");
    m_root = m_dir.path();
    QDir().mkpath(m_root + QStringLiteral("/wine/bin"));
    QDir().mkpath(m_root + QStringLiteral("/wine/responses"));
    for (const QString &name : {QStringLiteral("wine"), QStringLiteral("wine64"), QStringLiteral("wineserver")}) {
        const QString path = m_root + QStringLiteral("/wine/bin/") + name;
        write(path, kScript);
        // A newly written file has no execute permission, and without it the scripts could not be
        // started.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

EngineConfig::Fields FakeWineRoot::fields() const
{
    EngineConfig::Fields fields = EngineConfig::fieldsUnder(m_root);
    fields.wineRoot = m_root + QStringLiteral("/wine");
    return fields;
}

void FakeWineRoot::respond(const QString &key, int exitCode, const QString &output, double delaySeconds) const
{
    const QString base = m_root + QStringLiteral("/wine/responses/") + key;
    write(base + QStringLiteral(".code"), QByteArray::number(exitCode));
    write(base + QStringLiteral(".out"), output.toUtf8());
    if (delaySeconds > 0)
        write(base + QStringLiteral(".delay"), QByteArray::number(delaySeconds));
}

QStringList FakeWineRoot::calls() const
{
    return QString::fromUtf8(readAll(m_root + QStringLiteral("/wine/calls.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList FakeWineRoot::callKeys() const
{
    QStringList keys;
    // The key is the first field, so a "|" in the third or a later argument cannot disturb it.
    for (const QString &call : calls())
        keys << call.section(QLatin1Char('|'), 0, 0);
    return keys;
}

QByteArray FakeWineRoot::lastRegFile() const
{
    return readAll(m_root + QStringLiteral("/wine/last.reg"));
}

QString FakeWineRoot::lastRegFileModes() const
{
    return QString::fromUtf8(readAll(m_root + QStringLiteral("/wine/last-reg-modes")));
}

QString FakeWineRoot::lastRegFilePath() const
{
    return QString::fromUtf8(readAll(m_root + QStringLiteral("/wine/last-reg-path")));
}

void FakeWineRoot::removeProgram(const QString &name) const
{
    QFile::remove(m_root + QStringLiteral("/wine/bin/") + name);
}
