// The files the host writes record by record: a record the file cannot take
// leaves no part of itself behind, the reason is the system's, and a file
// removed while open is a failure, not a sink.
#include "file_size_limit.h"
#include "record_file.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using talmo::test::FileSizeLimit;
using talmo::tools::RecordFile;

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(RecordFile, ARecordCutShortByAFullFileIsTakenBackAndLaterOnesStillFit) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    RecordFile file;
    QString why;
    ASSERT_TRUE(file.open(path, RecordFile::Mode::Append, &why)) << why.toStdString();
    const QByteArray first(60, 'a');
    const QByteArray second = QByteArray(59, 'b') + '\n';
    const QByteArray third = QByteArray(29, 'c') + '\n';
    ASSERT_TRUE(file.append(first, &why));
    {
        // 100 bytes: the second record would end at 120, the write stops at 100.
        const FileSizeLimit limit(100);
        ASSERT_TRUE(limit.set());
        EXPECT_FALSE(file.append(second, &why));
        EXPECT_EQ(why, QStringLiteral("File too large")) << "no part of it left behind";
        EXPECT_EQ(contentOf(path), first);
        EXPECT_TRUE(file.append(third, &why)) << why.toStdString();
    }
    EXPECT_EQ(contentOf(path), first + third);
}

TEST(RecordFile, EachFailureGivesTheSystemsReason) {
    QTemporaryDir dir;
    const QString removed = dir.filePath(QStringLiteral("removed.trace"));
    const struct {
        const char* name;
        QString path;
        bool removeAfterOpen;
        QString reason;
    } cases[] = {
        {"a full device", QStringLiteral("/dev/full"), false,
         QStringLiteral("No space left on device")},
        {"a file removed while open", removed, true,
         QStringLiteral("No such file or directory (the file was removed)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordFile file;
        QString why;
        ASSERT_TRUE(file.open(c.path, RecordFile::Mode::Append, &why)) << why.toStdString();
        if (c.removeAfterOpen) {
            ASSERT_TRUE(file.append("before\n", &why));
            ASSERT_TRUE(QFile::remove(c.path));
        }
        EXPECT_FALSE(file.append("a row\n", &why));
        EXPECT_EQ(why, c.reason);
    }
    RecordFile none;
    QString why;
    EXPECT_FALSE(
        none.open(dir.filePath(QStringLiteral("no/such/dir/x")), RecordFile::Mode::Append, &why));
    EXPECT_EQ(why, QStringLiteral("No such file or directory"));
}

} // namespace
