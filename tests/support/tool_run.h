// Running the command-line tools the tests read files with (tshark,
// capinfos): found on PATH, run with a time-out, their output returned. A
// tool that is missing fails the test with a message naming the package
// that brings it (scripts/setup installs it). Only a tool the build was told
// to do without (-DTALMO_TEST_WITHOUT=tshark) skips the tests that need it.
#ifndef TALMO_TESTS_SUPPORT_TOOL_RUN_H
#define TALMO_TESTS_SUPPORT_TOOL_RUN_H

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace talmo::test {

struct ToolRun {
    bool started = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// The path of `name` on PATH, or empty.
inline QString findTool(const QString& name) {
    return QStandardPaths::findExecutable(name);
}

// Whether the build was configured to do without `name`'s tests.
inline bool toolOptedOut(const char* name) {
#ifdef TALMO_TEST_WITHOUT
    return QString::fromLatin1(TALMO_TEST_WITHOUT)
        .split(QLatin1Char(','))
        .contains(QLatin1String(name));
#else
    (void)name;
    return false;
#endif
}

} // namespace talmo::test

// Skips the current test when the build does without `tool` (a literal).
#define TALMO_SKIP_WITHOUT(tool)                                                                   \
    do {                                                                                           \
        if (::talmo::test::toolOptedOut(tool)) {                                                   \
            GTEST_SKIP() << tool ": -DTALMO_TEST_WITHOUT=" tool;                                   \
        }                                                                                          \
    } while (false)

namespace talmo::test {

inline ToolRun runTool(const QString& program, const QStringList& arguments,
                       int timeoutMs = 60000) {
    ToolRun run;
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForStarted(timeoutMs)) {
        run.err = p.errorString();
        return run;
    }
    p.waitForFinished(timeoutMs);
    run.started = true;
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

} // namespace talmo::test

#endif
