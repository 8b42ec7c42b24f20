// talmo-host serve: the link as watch runs it, with a web panel and a JSON API
// on Qt's HTTP server. The page and its script come from the program's
// resources; live values go out as Server-Sent Events, one per completed read
// cycle (and one a second while no cycle completes, so a silent link shows).
#include "command_table.h"
#include "host_session.h"
#include "plan.h"
#include "serve_panel.h"

#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <utility>
#include <vector>

namespace talmo::host {

namespace {

// The web panel over watch's followers of the link, until stopped.
class ServeRun : public CommandRun {
public:
    ServeRun(Session& s, std::shared_ptr<ServePanel> panel) : s_(s), panel_(std::move(panel)) {}
    bool followLink(CommLoop& loop, QString* error) override {
        if (!followCycles(s_, loop, periods_, error)) {
            return false;
        }
        panel_->observe(loop);
        return true;
    }
    int run() override {
        QString error;
        if (!panel_->start(&error)) {
            printErr(error);
            return kExitPort;
        }
        QEventLoop events;
        QTimer limit;
        endOnLimitOrSignal(s_, events, limit);
        if (s_.stoppedBy == 0) {
            events.exec();
        }
        unsettledWrites_ = panel_->stopAll();
        return kExitOk;
    }
    void afterLink() override {
        if (s_.stoppedBy != 0) {
            tellUnsentWrites(s_, unsettledWrites_);
        }
    }

private:
    Session& s_;
    std::shared_ptr<ServePanel> panel_;
    std::shared_ptr<std::vector<qint64>> periods_ = std::make_shared<std::vector<qint64>>();
    int unsettledWrites_ = 0; // writes not sent or not settled when it stopped
};

} // namespace

// The plan and the panel, made before the link opens: the plan runs one
// cycle of made-up replies through the driver.
std::unique_ptr<CommandRun> prepareServe(Session& s, int* exitCode) {
    auto panel = std::make_shared<ServePanel>(s);
    PlanSettings ps = planSettingsFor(s.o);
    ps.station = s.linkStation;
    ps.info = &hostComInfo();
    Plan plan;
    QString error;
    if (!makePlan(s.api, s.items, ps, &plan, &error)) {
        printErr(error);
        *exitCode = kExitDriver;
        return nullptr;
    }
    panel->planJson = planJson(plan);
    panel->token = s.o.token.isEmpty() ? randomToken() : s.o.token;
    return std::make_unique<ServeRun>(s, std::move(panel));
}

} // namespace talmo::host
