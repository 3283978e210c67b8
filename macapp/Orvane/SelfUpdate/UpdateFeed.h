#pragma once
// The update feed: a small signed JSON document that names the newest
// version, its build, and its archive's address, length and signature.
//
//   {"document": "<base64 of the inner JSON>", "signature": "<base64 Ed25519>"}
//   inner: {"version": "1.2.0", "build": "42", "url": "https://...zip",
//           "length": 1234, "signature": "<base64 Ed25519 over the archive>",
//           "notes": "<release notes, plain text; optional>"}
//
// The signature covers the inner document's exact bytes, so the version and
// the archive it names cannot be swapped for an older pair.

#include "SelfUpdate/SelfUpdater.h"

#include <QByteArray>
#include <QString>

// Parses and checks a feed body against the key. Throws SelfUpdateError
// (feedInvalid) for a bad signature, a missing or mistyped field, or an
// archive address that is not https.
UpdateItem parseUpdateFeed(const QByteArray &body, const QByteArray &publicKey);

// True when `candidate` is a strictly later dotted version than `current`;
// false for anything that is not dotted decimal numbers.
bool isNewerVersion(const QString &candidate, const QString &current);
