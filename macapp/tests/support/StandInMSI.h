#pragma once
// Stand-in MSI packages for the tests that install one: one file into nested
// folders under Program Files (x86), built by support/make-standin-msi.sh,
// the script the fixture scripts build their packages with.

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace testsupport {

struct StandInMSI {
    QString product;
    QString upgradeCode;
    QStringList folders;          // under Program Files (x86), outermost first
    QString payload;              // the file it installs, under its own name
    QString version = QStringLiteral("1.0.0");
    QString manufacturer = QStringLiteral("OrvaneTest");
    QString componentGuid = QStringLiteral("*");
};

// Builds `package` as `output`; the failure carries the script's output.
::testing::AssertionResult buildStandInMSI(const QString &output, const StandInMSI &package);

} // namespace testsupport
