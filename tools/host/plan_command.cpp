// talmo-host plan: what the items cost on the wire, without a port.
#include "host_session.h"

#include "plan.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace talmo::host {

int runPlan(Session& s) {
    PlanSettings ps = planSettingsFor(s.o);
    ps.station = s.linkStation;
    ps.info = &hostComInfo();
    Plan plan;
    QString error;
    const std::function<void(const QString&)> trace =
        s.o.trace ? [](const QString& line) { writeText(stderr, line + QLatin1Char('\n')); }
                  : std::function<void(const QString&)>();
    if (!makePlan(s.api, s.items, ps, &plan, &error, trace)) {
        printErr(error);
        return kExitDriver;
    }
    if (s.o.json) {
        QJsonObject o = planJson(plan);
        o.insert(QStringLiteral("demoScreen"), s.demoScreen);
        // Written as the UTF-8 bytes it is made in: the JSON of a large screen
        // is tens of megabytes, not to be copied into text and back.
        QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Indented).trimmed();
        json += '\n';
        std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), stdout);
        std::fflush(stdout);
    } else {
        writeText(stdout, planText(plan));
    }
    return kExitOk;
}

} // namespace talmo::host
