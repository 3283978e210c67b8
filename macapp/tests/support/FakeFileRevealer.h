#pragma once
// A FileRevealer for tests: records each request as "open <path>" or
// "reveal <path>".

#include "Foundation/FileRevealer.h"

#include <QStringList>

class FakeFileRevealer final : public FileRevealer {
public:
    void openFolder(const QString &folder) override { requests << QStringLiteral("open ") + folder; }
    void revealItem(const QString &path) override { requests << QStringLiteral("reveal ") + path; }
    QStringList requests;
};
