/*
 * Checks the placeholder engine files that other tests install from: the package is complete, its
 * components can be told apart by SHA-256, and switching a component's variant changes the file on
 * disk reversibly.
 */
#include "support/TestEnginePackage.h"
#include "support/TempDir.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace {

QByteArray digest(const QString &path)
{
    return QCryptographicHash::hash(TempDir::readFile(path), QCryptographicHash::Sha256);
}

using Component = TestEnginePackage::Component;

TEST(TestEnginePackage, IsCompleteAndEveryComponentHasItsOwnDigest)
{
    const TestEnginePackage package;
    EXPECT_EQ(package.config().missingEngineComponents(), QStringList());

    QStringList digests;
    for (Component component : TestEnginePackage::allComponents()) {
        const QByteArray bytes = TempDir::readFile(package.path(component));
        ASSERT_GT(bytes.size(), 0);
        EXPECT_TRUE(bytes.startsWith("MZ"));
        const QString hex = QString::fromLatin1(digest(package.path(component)).toHex());
        // Each digest is compared with those before it, which covers every pair; two equal files
        // would make a mix-up of components invisible to a digest check.
        EXPECT_FALSE(digests.contains(hex));
        digests.append(hex);
    }
}

TEST(TestEnginePackage, AVariantChangesTheDigestAndVariantZeroRestoresIt)
{
    const TestEnginePackage package;
    const QString shim = package.path(Component::ftd2xxShim);
    const QByteArray original = digest(shim);

    package.useVariant(Component::ftd2xxShim, 1);
    // The path stays the same, and digest() reads the file again on each call, so the new content
    // is what gets compared.
    EXPECT_NE(digest(shim), original);
    EXPECT_EQ(digest(shim), digest(TestEnginePackage::placeholderDLL(Component::ftd2xxShim, 1)));

    package.useVariant(Component::ftd2xxShim, 0);
    EXPECT_EQ(digest(shim), original);
}

} // namespace
