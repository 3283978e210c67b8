#pragma once
// The signed stand-in installers that installer tests verify and unpack. A
// script (macapp/tests/Setup/fixtures/make-signed-installers.sh) builds
// them once per build tree; CTest runs it as the fixture "signed_installers"
// and a test run directly builds them on first use.
//
// Files (names relative to directory()):
//   pe32-rsa-sha256.exe, pe32-rsa-sha1.exe, pe32-ec-sha512.exe,
//   pe32plus-ec-sha384.exe, pe32plus-rsa-sha512.exe, pe32plus-rsa-sha256.exe
//       signed by "Lockin Pty Ltd" (RSA) or "HALTECH TEST SIGNING" (EC)
//       under the test root; each carries the three packages of msi/.
//   untrusted-authority.exe  signed under a root nobody trusts
//   other-publisher.exe      signed by "Example Tools Ltd"
//   no-codesign-usage.exe    leaf with server-auth usage only
//   nameless-publisher.exe   leaf without common name or organisation
//   without-nsp.exe          signed; carries only the updater and viewer
//   unsigned.exe             the packages without any signature
//   NexusInstallPackageWeb.exe  signed, 1.5 MB of resources before the packages
//   msi/NSPSetup_5.4.3.21.msi, msi/NexusUpdaterSetup_2.1.0.msi, msi/DLVSetup_1.9.7.msi
//   pki/root.pem (trusted test root), pki/<leaf>.key|.pem, pki/inter.pem;
//   pki/leaf-twin.pem shares leaf-rsa's serial under another key

#include "Setup/AuthenticodeVerifier.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace SignedInstallerFixture {

// The fixture folder, built first when it is missing.
QString directory();
QString path(const QString &name);
// Trust the test root only; the signer names stay the shipped ones.
AuthenticodeTrustSettings trustSettings();
// Every installer that verifies under trustSettings().
QStringList validInstallers();

QByteArray readAll(const QString &path);
void writeAll(const QString &path, const QByteArray &bytes);

} // namespace SignedInstallerFixture
