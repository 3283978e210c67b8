#pragma once
// GoogleTest printers for Qt's text types, so a failed comparison shows the
// text rather than the bytes of each character. Every host test gets them:
// the test support library includes this header in each of its users' files.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

inline void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    *os << ::testing::PrintToString(bytes.toStdString());
}

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << ::testing::PrintToString(text.toStdString());
}

inline void PrintTo(const QStringList &texts, std::ostream *os)
{
    *os << '{';
    for (qsizetype i = 0; i < texts.size(); ++i)
        *os << (i == 0 ? " " : ", ") << ::testing::PrintToString(texts.at(i).toStdString());
    *os << (texts.isEmpty() ? "}" : " }");
}
