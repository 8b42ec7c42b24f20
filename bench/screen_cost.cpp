// Wire cost of screens: for every items file, the read cycle the driver makes
// (merged blocks), one frame per item, and the cheapest cycle possible for
// the same items under the same cost model, at 9600 and 115200 baud 8N1, all
// from the reference host's plan (what `talmo-host plan` prints). Prints one
// JSON object for scripts/bench.
//
//   talmo-bench-screens [--turnaround MS] [--max-frame-words N] FILE...
//
// Files are in talmo-host's items format. A comment line "# stations: N"
// says the screen is polled on N stations alike: the driver merges within one
// station only, so every figure is N times that of one station.
#include "linked_driver.h"
#include "plan.h"
#include "screen_items.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

namespace {

using talmo::bench::linkedDriver;
using talmo::host::DriverApi;
using talmo::host::Plan;
using talmo::host::PlanSettings;
using talmo::host::ScreenItem;

int stationsOf(const QString& content) {
    const QRegularExpression re(QStringLiteral("^\\s*#\\s*stations:\\s*(\\d+)"),
                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(content);
    return m.hasMatch() ? std::max(1, m.captured(1).toInt()) : 1;
}

QJsonObject cost(int frames, qint64 bytes, qint64 cycleUs, int stations) {
    return QJsonObject{
        {QStringLiteral("frames"), frames * stations},
        {QStringLiteral("bytes"), static_cast<double>(bytes * stations)},
        {QStringLiteral("cycleMs"), static_cast<double>(cycleUs * stations) / 1000.0}};
}

bool screenJson(const DriverApi& api, const QString& path, int turnaroundMs, int maxFrameWords,
                QJsonObject* out, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    const QString content = QString::fromUtf8(file.readAll());
    QVector<ScreenItem> items;
    if (!talmo::host::parseItemsText(api, content, path, &items, error)) {
        return false;
    }
    const int stations = stationsOf(content);

    QJsonObject rates;
    for (const int baud : {9600, 115200}) {
        PlanSettings settings;
        settings.serial.baud = baud;
        settings.turnaroundMs = turnaroundMs;
        settings.maxFrameWords = maxFrameWords;
        Plan plan;
        if (!talmo::host::makePlan(api, items, settings, &plan, error)) {
            return false;
        }
        const QJsonObject driver =
            cost(plan.merged.frames, plan.merged.bytesSent + plan.merged.bytesReceived,
                 plan.merged.cycleUs, stations);
        const QJsonObject perItem =
            cost(plan.separate.frames, plan.separate.bytesSent + plan.separate.bytesReceived,
                 plan.separate.cycleUs, stations);
        const QJsonObject optimal =
            cost(plan.best.frames, plan.best.bytesSent + plan.best.bytesReceived, plan.best.cycleUs,
                 stations);
        rates.insert(QString::number(baud),
                     QJsonObject{{QStringLiteral("driver"), driver},
                                 {QStringLiteral("perItem"), perItem},
                                 {QStringLiteral("optimal"), optimal},
                                 {QStringLiteral("gapPercent"), plan.gapPercent}});
    }
    *out = QJsonObject{{QStringLiteral("items"), static_cast<int>(items.size())},
                       {QStringLiteral("stations"), stations},
                       {QStringLiteral("baud"), rates}};
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    int turnaroundMs = 10;
    int maxFrameWords = 32;
    QStringList files;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--turnaround") && i + 1 < args.size()) {
            turnaroundMs = args[++i].toInt();
        } else if (args[i] == QLatin1String("--max-frame-words") && i + 1 < args.size()) {
            maxFrameWords = args[++i].toInt();
        } else {
            files << args[i];
        }
    }
    if (files.isEmpty() || maxFrameWords < 1 || maxFrameWords > 127 || turnaroundMs < 0) {
        std::fprintf(
            stderr, "usage: talmo-bench-screens [--turnaround MS] [--max-frame-words N] FILE...\n");
        return 2;
    }

    const DriverApi api = linkedDriver();
    ComInfo info{};
    info.maxFrameWords = maxFrameWords;
    info.stationNo = 1;
    info.retryLimit = 2;
    api.SetComInfo(&info);

    QJsonObject screens;
    for (const QString& path : files) {
        QJsonObject screen;
        QString error;
        if (!screenJson(api, path, turnaroundMs, maxFrameWords, &screen, &error)) {
            std::fprintf(stderr, "talmo-bench-screens: %s\n", qPrintable(error));
            return 1;
        }
        screens.insert(QFileInfo(path).completeBaseName(), screen);
    }
    const QJsonObject out{{QStringLiteral("turnaroundMs"), turnaroundMs},
                          {QStringLiteral("maxFrameWords"), maxFrameWords},
                          {QStringLiteral("link"), QStringLiteral("8N1")},
                          {QStringLiteral("screens"), screens}};
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Indented).constData(), stdout);
    return 0;
}
