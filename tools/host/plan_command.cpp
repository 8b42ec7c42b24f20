// talmo-host plan: what the items cost on the wire, without a port.
#include "host_session.h"

#include "plan.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace talmo::host {

int runPlan(Session& s) {
    const PlanSettings ps = planSettingsFor(s.o);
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
        printOut(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)).trimmed());
    } else {
        writeText(stdout, planText(plan));
    }
    return kExitOk;
}

} // namespace talmo::host
