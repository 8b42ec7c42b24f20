// talmo-host: the reference HMI host of the Talmo_Vudivoru driver.
#include "host_app.h"
#include "host_options.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    // The application object has to exist before arguments() is asked for the command line below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talmo-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALMO_HOST_VERSION));

    talmo::host::HostOptions options;
    int exitCode = 0;
    QString output;
    // Parsing may end the program without a session: text that goes with exit code 0 is a normal
    // answer for stdout, anything else an error for stderr, so piped output stays free of
    // messages.
    if (talmo::host::parseHostCommandLine(QCoreApplication::arguments(), &options, &exitCode,
                                          &output) == talmo::host::ParseOutcome::Exit) {
        const QByteArray text = output.toLocal8Bit();
        if (exitCode == 0) {
            std::fputs(text.constData(), stdout);
        } else {
            std::fprintf(stderr, "talmo-host: %s\n", text.constData());
        }
        return exitCode;
    }
    return talmo::host::runHost(options);
}
