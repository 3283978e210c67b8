#pragma once
// Ed25519 checks of what the update feed hands over, with OpenSSL.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// True when `signature` is the Ed25519 signature of `message` by the holder
// of the 32-byte raw `publicKey`.
bool verifyEd25519(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey);

// Checks a downloaded archive before anything reads it as an archive: its
// exact length and its signature over every byte. Throws SelfUpdateError
// (integrityFailed). Blocking: run it in the background.
void verifyUpdateArchive(const QString &path, qint64 expectedLength, const QByteArray &signature,
                         const QByteArray &publicKey);
