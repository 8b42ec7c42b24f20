// What a screen costs before it runs: the read blocks the driver makes of the
// screen's items, the frames and bytes of one read cycle and its time at the
// chosen baud rate, beside what one frame per item would cost and what the
// best possible plan for the same items costs under the same cost model
// (the read planner, Talmo_Vudivoru_planner.h). The driver's plan is asked of
// the loaded driver; no port is opened.
#ifndef TALMO_HOST_PLAN_H
#define TALMO_HOST_PLAN_H

#include "driver_api.h"
#include "link_timing.h"
#include "screen_items.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

namespace talmo::host {

struct PlanSettings {
    SerialSettings serial;
    int turnaroundMs = 10;  // the PLC's time from the end of a request to its reply
    int frameGapMs = 0;     // quiet time the host keeps before each request
    int maxFrameWords = 32; // the driver's (ComInfo); bounds the best plan's frames
    int station = 1;        // of the items that name none
    // The record bound to the driver: its stationNo is set to each station's
    // while that station's blocks are made (null: one station only).
    ComInfo* info = nullptr;
};

struct PlanFrame {
    QString block; // "D100..D131", "2:D100..D131" when the items name several stations
    int station = 1;
    QString regType;
    int address = 0; // driver numbering
    int count = 0;   // bytes (bit group) or 16-bit units
    int requestLength = 0;
    int replyLength = 0;
    QByteArray request;
    QStringList covers; // the items read by this frame; "D0:40(part)" for a part
};

struct PlanCost {
    int frames = 0;
    qint64 bytesSent = 0;
    qint64 bytesReceived = 0;
    qint64 cycleUs = 0; // wire time + turnaround + frame gap, all frames
};

struct ItemCost {
    QString item;
    PlanCost cost;
};

struct Plan {
    PlanSettings settings;
    int items = 0;
    QVector<PlanFrame> frames; // one read cycle, merged
    PlanCost merged;
    QVector<ItemCost> perItem; // each item read on its own
    PlanCost separate;
    QVector<PlanFrame> bestFrames; // the cheapest cycle possible (no request bytes)
    PlanCost best;
    // How much longer the driver's cycle is than the best one, in percent of
    // the best: (merged - best) / best x 100; 0 when the best costs nothing.
    double gapPercent = 0;
};

// Time on the link of one exchange in the plan: wire time of request and
// reply, plus the turnaround and the frame gap.
qint64 frameCostUs(const PlanSettings& s, int requestLength, int replyLength);

// Builds the plan. The driver must have a ComInfo bound (SetComInfo) with the
// settings' maxFrameWords. Its read list is replaced, and one cycle is run
// with a good reply made up for every frame. Fails when the driver makes no
// frame for a block or refuses a good reply.
// With `trace`, every frame and made-up reply is passed to it as a line.
bool makePlan(const DriverApi& api, const QVector<ScreenItem>& items, const PlanSettings& settings,
              Plan* plan, QString* error, const std::function<void(const QString&)>& trace = {});

// The read blocks of the exact best plan for the items, station by station
// (ComVar: register type, address and count as AddListReadVar takes them,
// station). False with *error when the planner runs out of memory.
bool bestReadBlocks(const QVector<ScreenItem>& items, const PlanSettings& settings,
                    QVector<ComVar>* blocks, QString* error);

QString planText(const Plan& plan);
// The same text, written piece by piece to `sink` as it is made.
void writePlanText(const Plan& plan, const std::function<void(const QString&)>& sink);
QJsonObject planJson(const Plan& plan);
// The bytes of QJsonDocument(planJson(plan)).toJson(QJsonDocument::Indented),
// with "demoScreen" when given, written piece by piece to `sink` as they are
// made: no document tree of a large screen is ever held.
void writePlanJson(const Plan& plan, const std::optional<bool>& demoScreen,
                   const std::function<void(const QByteArray&)>& sink);

} // namespace talmo::host

#endif
