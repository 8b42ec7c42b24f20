// What the end-to-end suites of talmo-host share: the programs (host,
// simulator, driver library), running them with a time-out that only a hang
// reaches, talmo-plcsim on a new pseudo-terminal, and reading JSON output.
#ifndef TALMO_TESTS_HOST_HOST_PROCESS_H
#define TALMO_TESTS_HOST_HOST_PROCESS_H

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QString kHost = QStringLiteral(TALMO_HOST_EXE);
const QString kSim = QStringLiteral(TALMO_PLCSIM_EXE);
const QString kDriver = QStringLiteral(TALMO_DRIVER_LIB);

// Half a minute for a whole child process. A run that reaches it is killed in finish() and
// reported through Result::finished, so the suite itself goes on.
constexpr int kHangMs = 30000;

struct Result {
    // -1 means there is no usable code, as after a crash or a kill. Read it together with
    // finished.
    int exitCode = -1;
    bool finished = false;
    QString out;
    QString err;
};

// QProcess collects both output channels while it waits, so a child that writes a lot does not
// block on a full pipe, and the text can be read after the end.
inline Result finish(QProcess& p) {
    Result r;
    r.finished = p.waitForFinished(kHangMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// Any program, such as tshark or curl, run the same way.
inline Result run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return finish(p);
}

// The path of a tool the tests need; a failure naming it when it is missing.
inline QString tool(const char* name) {
    const QString path = QStandardPaths::findExecutable(QLatin1String(name));
    if (path.isEmpty()) {
        ADD_FAILURE() << name << " is not on PATH: scripts/setup test installs it";
    }
    return path;
}

inline Result runHost(const QStringList& args, bool withDriver = true) {
    QProcess p;
    p.start(kHost, withDriver ? QStringList{QStringLiteral("--driver"), kDriver} + args : args);
    return finish(p);
}

// Waits until the process has written a line matching `pattern` to the given
// channel; the text read so far is kept in *seen.
inline bool waitForOutput(QProcess& p, QProcess::ProcessChannel channel,
                          const QRegularExpression& pattern, QString* seen, int timeoutMs = 15000) {
    // One deadline covers the whole wait, however many chunks arrive. The pattern is tried on all
    // of *seen, so a line split over two reads still matches, and text from an earlier call can
    // match at once.
    const QDeadlineTimer deadline(timeoutMs);
    p.setReadChannel(channel);
    while (!pattern.match(*seen).hasMatch()) {
        // The last read and match catch a line written just before the process ended.
        if (deadline.hasExpired() || p.state() == QProcess::NotRunning) {
            *seen += QString::fromLocal8Bit(p.readAll());
            return pattern.match(*seen).hasMatch();
        }
        // At least 1 ms, because the deadline can pass between the check above and this call.
        p.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
        *seen += QString::fromLocal8Bit(p.readAll());
    }
    return true;
}

// talmo-plcsim on a new pseudo-terminal, with its memory preloaded.
class Simulator {
public:
    explicit Simulator(const QString& memory = {}, const QStringList& extra = {}) {
        QStringList args = extra;
        if (!memory.isEmpty()) {
            // The file is closed at the end of this block, before the simulator starts and reads
            // it.
            QFile f(dir_.filePath(QStringLiteral("memory.txt")));
            if (f.open(QIODevice::WriteOnly)) {
                f.write(memory.toUtf8());
            }
            args << QStringLiteral("--memory") << f.fileName();
        }
        process_.start(kSim, args);
        QString seen;
        // The first complete line is the terminal's path. If none comes in time, path() stays
        // empty.
        if (waitForOutput(process_, QProcess::StandardOutput,
                          QRegularExpression(QStringLiteral("\n")), &seen)) {
            path_ = seen.section(QLatin1Char('\n'), 0, 0).trimmed();
        }
    }
    ~Simulator() { stop(); }
    // Asks politely first, so the simulator can still print its summary, and kills it after 5 s. A
    // second call does nothing, so a test may stop it before the destructor does.
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }
    QString path() const { return path_; }
    // What the simulator printed on standard error (its summary once stopped).
    QString errors() {
        // Reading empties the channel, so the text is added up and each call returns everything so
        // far.
        errors_ += QString::fromLocal8Bit(process_.readAllStandardError());
        return errors_;
    }

private:
    QString errors_;
    // Declared before process_, so it is destroyed after it and the memory file outlives the
    // simulator.
    QTemporaryDir dir_;
    QProcess process_;
    QString path_;
};

// Bad JSON is a non-fatal failure that shows the text; the caller then goes on with an empty
// object.
inline QJsonObject parseJson(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << qPrintable(text);
    return doc.object();
}

// The first entry whose "item" equals the text wins. A missing item fails the test and gives an
// empty array.
inline QJsonArray valuesOf(const QJsonObject& read, const QString& item) {
    for (const QJsonValue& v : read.value(QStringLiteral("items")).toArray()) {
        if (v.toObject().value(QStringLiteral("item")).toString() == item) {
            return v.toObject().value(QStringLiteral("values")).toArray();
        }
    }
    ADD_FAILURE() << "no item " << qPrintable(item);
    return {};
}

inline QJsonArray numbers(std::initializer_list<double> values) {
    QJsonArray a;
    for (double v : values) {
        a.append(v);
    }
    return a;
}

// The bytes as the host's trace and monitor write them, worked out apart from
// the host: the link's control characters by name, other bytes outside
// printable ASCII (and '<', '>') as <0xNN>; "-" for none.
inline QString readable(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return QStringLiteral("-");
    }
    QString out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const char* name = b == 2      ? "STX"
                           : b == 3    ? "ETX"
                           : b == 6    ? "ACK"
                           : b == 0x15 ? "NAK"
                                       : nullptr;
        if (name != nullptr) {
            out += QStringLiteral("<%1>").arg(QLatin1String(name));
        } else if (b >= 0x20 && b < 0x7F && b != '<' && b != '>') {
            out += QLatin1Char(c);
        } else {
            out += QStringLiteral("<0x") +
                   QString::number(b, 16).toUpper().rightJustified(2, QLatin1Char('0')) +
                   QLatin1Char('>');
        }
    }
    return out;
}

// ---- reads ------------------------------------------------------------------------

} // namespace

#endif
