/*
 * Opens input files under a rule on type and size, reads them whole, and supplies the error texts
 * and digit check that go with this. openInputFile() does the checks and hands over an open QFile.
 * readInputFile() builds on it and then reads with a limit of its own, since a file can grow after
 * its size was looked at. *content is set only when the whole read has succeeded.
 */
#include "tool_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QFileInfo>
#endif

namespace talmo::tools {

namespace {

QString notRegular() {
    return QStringLiteral("not a regular file");
}

// The file, read to its end or one byte past the limit, whichever comes first.
bool readBounded(QFile& file, qint64 expected, QByteArray* content, QString* why) {
    QByteArray data;
    // The extra byte leaves room for the read that finds the end. With 100 bytes expected the
    // buffer holds 101, so after 100 bytes the next read returns 0 and nothing has to grow.
    data.resize(static_cast<qsizetype>(std::min(expected, kMaxInputFileBytes) + 1));
    qint64 got = 0;
    for (;;) {
        // The buffer is full but the end has not been seen. Its size never exceeds the limit plus
        // one, so being full beyond the limit proves the file too large.
        if (got == data.size()) {
            if (got > kMaxInputFileBytes) {
                *why = tooLargeText(kMaxInputFileBytes); // it grew while being read
                return false;
            }
            // got is at least 1 here, so doubling always makes room. A file that reports size 0
            // but has content starts with 1 byte and goes on to 2, 4, 8.
            data.resize(static_cast<qsizetype>(std::min<qint64>(2 * got, kMaxInputFileBytes + 1)));
        }
        const qint64 n = file.read(data.data() + got, data.size() - got);
        if (n < 0) {
            *why = file.errorString();
            return false;
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    data.resize(static_cast<qsizetype>(got));
    *content = data;
    return true;
}

} // namespace

QString tooLargeText(qint64 maxBytes) {
    constexpr qint64 kMiB = 1024 * 1024;
    constexpr qint64 kGiB = 1024 * kMiB;
    // GiB is used only for whole multiples: 1536 MiB stays "1536 MiB". In the MiB case below, a
    // remainder is dropped by the division.
    if (maxBytes >= kGiB && maxBytes % kGiB == 0) {
        return QStringLiteral("larger than %1 GiB").arg(maxBytes / kGiB);
    }
    return QStringLiteral("larger than %1 MiB").arg(maxBytes / kMiB);
}

QString systemErrorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool openInputFile(const QString& path, qint64 maxBytes, QFile* file, QString* why) {
#if defined(Q_OS_UNIX)
    const QByteArray name = QFile::encodeName(path);
    // Looked at before it is opened, so a device or a FIFO is never opened at
    // all; and again once open, for a file swapped in between.
    struct stat before {};
    if (::stat(name.constData(), &before) != 0) {
        *why = systemErrorText(errno);
        return false;
    }
    if (!S_ISREG(before.st_mode)) {
        *why = notRegular();
        return false;
    }
    // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the check,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = systemErrorText(errno);
        return false;
    }
    struct stat opened {};
    // Every failing branch falls through to the close below. On success AutoCloseHandle makes file
    // the owner of the descriptor, so that branch returns before the close.
    if (::fstat(fd, &opened) != 0) {
        *why = systemErrorText(errno);
    } else if (!S_ISREG(opened.st_mode)) {
        *why = notRegular();
    } else if (opened.st_size > maxBytes) {
        *why = tooLargeText(maxBytes);
    } else if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *why = file->errorString();
    } else {
        return true;
    }
    ::close(fd);
    return false;
#else
    const QFileInfo info(path);
    if (!info.exists()) {
        *why = systemErrorText(ENOENT);
        return false;
    }
    if (!info.isFile()) {
        *why = notRegular();
        return false;
    }
    if (info.size() > maxBytes) {
        *why = tooLargeText(maxBytes);
        return false;
    }
    file->setFileName(path);
    if (!file->open(QIODevice::ReadOnly)) {
        *why = file->errorString();
        return false;
    }
    return true;
#endif
}

bool readInputFile(const QString& path, QByteArray* content, QString* why) {
    QFile file;
    if (!openInputFile(path, kMaxInputFileBytes, &file, why)) {
        return false;
    }
    // The size only sets the first buffer; the end of the data is found by reading.
    return readBounded(file, file.size(), content, why);
}

bool isDigitsOnly(const QString& text, int base) {
    if (text.isEmpty()) {
        return false;
    }
    const QLatin1Char highest(base == 8 ? '7' : '9');
    for (const QChar c : text) {
        // The comparison is by character code, so digits of other scripts are refused too. Any
        // base but 8 is checked as decimal.
        if (c < QLatin1Char('0') || c > highest) {
            return false;
        }
    }
    return true;
}

} // namespace talmo::tools
