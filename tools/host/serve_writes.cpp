// serve's writes: POST /api/write taken with the token, one at a time, each
// queued on the link, settled by FinishCallBack and, with --verify-writes,
// read back.
#include "cycle_log.h"
#include "serve_panel.h"

#include <QJsonDocument>

#include <algorithm>

namespace talmo::host {

// A refusal is sent here, so after false the responder is spent and the caller may only return.
// The --allow-writes switch is looked at before the token, so with writes off the answer is the
// same whatever header came.
bool ServePanel::authorized(const QHttpServerRequest& request,
                            QHttpServerResponder& responder) const {
    if (!s_.o.allowWrites) {
        sendError(responder, Status::Forbidden,
                  QStringLiteral("writes are off: start serve with --allow-writes"));
        return false;
    }
    // The header is trimmed before the prefix test, so "Bearer" followed by nothing but spaces
    // loses its last space and fails that test. The scheme must be spelled exactly as "Bearer ".
    const QByteArray header = request.value(QByteArrayLiteral("Authorization")).trimmed();
    const QByteArray prefix = QByteArrayLiteral("Bearer ");
    if (!header.startsWith(prefix) ||
        !equalInConstantTime(header.mid(prefix.size()).trimmed(), token.toUtf8())) {
        sendError(responder, Status::Forbidden,
                  QStringLiteral("a write needs the access token: Authorization: Bearer "
                                 "TOKEN"));
        return false;
    }
    return true;
}

// Each check that fails answers 400 by itself and ends the call. Only a request that passed them
// all becomes a PendingWrite that owns the responder; its answer comes later, from finishWrite or
// answerStopped, not from here.
void ServePanel::takeWrite(const QHttpServerRequest& request, QHttpServerResponder&& responder) {
    if (!authorized(request, responder)) {
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        sendError(responder, Status::BadRequest,
                  parseError.error != QJsonParseError::NoError
                      ? QStringLiteral("bad JSON: %1 at offset %2")
                            .arg(parseError.errorString())
                            .arg(parseError.offset)
                      : QStringLiteral("the body must be a JSON object"));
        return;
    }
    const QJsonObject body = doc.object();
    const QJsonValue item = body.value(QStringLiteral("item"));
    QString value;
    if (!item.isString() || item.toString().trimmed().isEmpty()) {
        sendError(responder, Status::BadRequest,
                  QStringLiteral("\"item\" must be an item text, e.g. \"D100@s16\""));
        return;
    }
    if (!valueText(body.value(QStringLiteral("value")), &value)) {
        sendError(responder, Status::BadRequest,
                  QStringLiteral("\"value\" must be a number, a text, or a list of them"));
        return;
    }
    // Item and value are joined into one assignment text so that parseAssignment sees a single
    // form: item D100@s16 with value text -5 becomes D100@s16=-5. The same text names the write in
    // the error answers below.
    const QString text = item.toString().trimmed() + QLatin1Char('=') + value;
    auto w = std::make_unique<PendingWrite>();
    QString message;
    // writableOnThePlc is asked only in write mode 2, because startWrite sends nothing in the
    // other modes. Whichever of the two checks fails fills the message.
    if (!parseAssignment(s_.api, text, s_.wordOrder, &w->assignment, &message) ||
        (s_.o.writeMode == 2 && !writableOnThePlc(w->assignment, &message))) {
        sendError(responder, Status::BadRequest,
                  QStringLiteral("bad write '%1': %2").arg(text, message));
        return;
    }
    const int station = s_.stationOf(w->assignment.target);
    if (!s_.multiStation && station != s_.linkStation) {
        sendError(responder, Status::BadRequest,
                  QStringLiteral("bad write '%1': station %2 is not on this link (station "
                                 "%3)")
                      .arg(text, QString::number(station), QString::number(s_.linkStation)));
        return;
    }
    // The socket is fetched while the responder is still held here, since the responder is moved
    // away two lines on. It later tells whether the client is still there to be answered.
    w->socket = responder.socket();
    BoundedTcpServer::setAwaitingAnswer(w->socket, true);
    w->responder = std::make_unique<QHttpServerResponder>(std::move(responder));
    writes_.push_back(std::move(w));
    // With no write in progress this one starts at once; otherwise the call does nothing and
    // finishWrite starts it when its turn comes.
    startWrite();
}

// May be called at any moment: it does nothing while stopping, while a write is in progress or
// when none waits. One write at a time is a must, because a write's outcome is read from how far
// counters shared by the whole loop have moved, and two overlapping writes could not be told
// apart.
void ServePanel::startWrite() {
    if (stopping_ || current_ || writes_.empty()) {
        return;
    }
    current_ = std::move(writes_.front());
    writes_.pop_front();
    PendingWrite& w = *current_;
    const LoopStats& st = s_.loop->stats();
    // The counters are noted before queueWrite. Noted afterwards, a frame that settled in between
    // would already be in the base, and checkWrite would wait for it until the budget ran out.
    w.settledBase = st.writesSettled.load();
    w.failedBase = st.writesFailed.load();
    w.callbacksBase = st.finishCallbacks.load();
    w.callbackFailuresBase = st.finishFailures.load();
    {
        // Marks where this write's callback records begin; finishWrite reports those from this
        // index on.
        QMutexLocker lock(&finishMutex_);
        w.finishBase = finishes_.size();
    }
    const WriteAssignment& a = w.assignment;
    w.jobs = s_.loop->queueWrite(a.target.regType, a.target.address, s_.stationOf(a.target), a.data,
                                 a.target.units());
    // Outside mode 2 the write ends here, before the job count is looked at, so zero jobs is no
    // failure in these modes. finishWrite destroys the PendingWrite, so w must not be touched
    // after any call of it.
    if (s_.o.writeMode != 2) {
        finishWrite(Status::Ok, true,
                    QStringLiteral("stored in the driver's image only (write mode %1); "
                                   "nothing sent")
                        .arg(s_.o.writeMode));
        return;
    }
    if (w.jobs <= 0) {
        finishWrite(Status::BadGateway, false, QStringLiteral("the driver queued nothing for it"));
        return;
    }
    // Every try of every frame at a generous time-out, and the reads
    // between them.
    const qint64 perTry = (s_.o.timeoutMs >= 0 ? s_.o.timeoutMs : 1000) + s_.o.frameGapMs + 20;
    // Ten frames, two retries, a 1000 ms time-out and no frame gap give (10 + 2 + 1) * 3 * 1020 +
    // 2000 = 41780 ms. The clock starts below, so time spent waiting behind other writes does not
    // count.
    w.budgetMs = (w.jobs + w.jobs / 5 + 1) * (s_.o.retries + 1) * perTry + 2000;
    w.since.start();
    writeTimer_.start(5);
}

// One step of the write in progress: wait for its frames to settle, judge the counters, then read
// back if that is wanted. Each call either leaves the write waiting, moves it to the read-back or
// finishes it.
void ServePanel::checkWrite() {
    if (!current_) {
        writeTimer_.stop();
        return;
    }
    PendingWrite& w = *current_;
    if (w.readingBack) {
        checkReadBack(w);
        return;
    }
    const LoopStats& st = s_.loop->stats();
    // With a base of 40 and 3 jobs this waits until the counter reaches 43. The failure counters
    // are judged only after that, so one bad frame does not end the write while others are still
    // under way.
    if (st.writesSettled.load() < w.settledBase + w.jobs) {
        if (w.since.elapsed() > w.budgetMs) {
            finishWrite(Status::GatewayTimeout, false,
                        QStringLiteral("not settled within %1 ms").arg(w.budgetMs));
        }
        return;
    }
    const qint64 abandoned = st.writesFailed.load() - w.failedBase;
    const qint64 callbacks = st.finishCallbacks.load() - w.callbacksBase;
    const qint64 callbackFailures = st.finishFailures.load() - w.callbackFailuresBase;
    // One lost frame can show in both counters, so the message gives the larger count and not
    // their sum.
    if (abandoned > 0 || callbackFailures > 0) {
        const QStringList failures = s_.loop->failures();
        finishWrite(Status::BadGateway, false,
                    QStringLiteral("%1 of %2 abandoned (%3)")
                        .arg(std::max(abandoned, callbackFailures))
                        .arg(framesText(w.jobs))
                        .arg(failures.isEmpty() ? QStringLiteral("FinishCallBack result 2")
                                                : failures.constLast()));
    } else if (callbacks == 0) {
        // No frame was abandoned, yet the write still fails: success needs at least one
        // FinishCallBack.
        finishWrite(Status::BadGateway, false,
                    QStringLiteral("acknowledged, but the driver made no FinishCallBack"));
    } else if (s_.readBack) {
        const WriteAssignment& a = w.assignment;
        // The read-back gets its own allowance on the same running clock, hence the elapsed time
        // is added: settled after 300 ms with 2000 ms allowed gives a limit of 2300. From here on
        // readingBack sends each further check to checkReadBack.
        s_.readBack->start(a.target.regType, a.target.address, s_.stationOf(a.target),
                           a.target.units(), s_.o.maxFrameWords);
        w.readingBack = true;
        w.budgetMs = w.since.elapsed() + readBackBudgetMs(s_.o, a.target.units());
    } else {
        finishWrite(Status::Ok, true, QStringLiteral("written (%1)").arg(framesText(w.jobs)));
    }
}

// Called by checkWrite once readingBack is set. The reference is to *current_, which finishWrite
// destroys, so every call of that is followed by a return.
void ServePanel::checkReadBack(PendingWrite& w) {
    if (!s_.readBack->done()) {
        if (w.since.elapsed() > w.budgetMs) {
            finishWrite(
                Status::GatewayTimeout, false,
                QStringLiteral("acknowledged, but not read back within %1 ms").arg(w.budgetMs));
        }
        return;
    }
    const ReadBackVerdict v = judgeReadBack(s_.api, *s_.readBack, w.assignment,
                                            s_.stationOf(w.assignment.target), s_.wordOrder);
    // A different value and a value that could not be read are both answered 502, but the outcome
    // text keeps them apart: only the first shows that the device holds something else.
    switch (v.kind) {
    case ReadBackVerdict::Kind::Holds:
        finishWrite(Status::Ok, true,
                    QStringLiteral("written and read back (%1)").arg(framesText(w.jobs)));
        return;
    case ReadBackVerdict::Kind::Differs:
        finishWrite(Status::BadGateway, false,
                    QStringLiteral("written, but read back %1").arg(v.text));
        return;
    case ReadBackVerdict::Kind::NotRead:
        finishWrite(Status::BadGateway, false,
                    QStringLiteral("acknowledged, but not read back: %1").arg(v.text));
        return;
    }
}

// The end of every write that was started and not cut off by a stop. current_ is emptied first,
// because startWrite at the bottom refuses to run while it is set.
void ServePanel::finishWrite(Status status, bool ok, const QString& outcome) {
    std::unique_ptr<PendingWrite> w = std::move(current_);
    writeTimer_.stop();
    QJsonArray finishes;
    {
        // The records are copied and the list emptied under the lock, which is released before any
        // output or network work. Emptying it also keeps the list from growing from write to
        // write.
        QMutexLocker lock(&finishMutex_);
        for (size_t i = w->finishBase; i < finishes_.size(); ++i) {
            finishes.append(QJsonObject{{QStringLiteral("id1"), finishes_[i].id1},
                                        {QStringLiteral("id2"), finishes_[i].id2},
                                        {QStringLiteral("result"), finishes_[i].result}});
        }
        finishes_.clear();
    }
    const QString text = w->assignment.text;
    const QJsonObject result{{QStringLiteral("ok"), ok},
                             {QStringLiteral("write"), text},
                             {QStringLiteral("station"), s_.stationOf(w->assignment.target)},
                             {QStringLiteral("frames"), w->jobs},
                             {QStringLiteral("outcome"), outcome},
                             {QStringLiteral("finish"), finishes},
                             {QStringLiteral("time"), isoNow()}};
    if (ok) {
        printOut(QStringLiteral("write %1: %2").arg(text, outcome));
    } else {
        printErr(QStringLiteral("write %1 failed: %2").arg(text, outcome));
    }
    // The same object goes into the history, to the event listeners and to the client; the oldest
    // entries fall out beyond kWritesKept.
    recentWrites_.push_back(result);
    while (recentWrites_.size() > static_cast<size_t>(kWritesKept)) {
        recentWrites_.pop_front();
    }
    sendEvent(QByteArrayLiteral("write"), result);
    // A client that has gone gets no answer, but its write was still carried out, logged and
    // announced above.
    if (w->socket && w->socket->state() == QAbstractSocket::ConnectedState) {
        BoundedTcpServer::setAwaitingAnswer(w->socket, false);
        sendJson(*w->responder, result, status);
    }
    startWrite();
}

// Answers a write that will not be carried to its end, with 503. Unlike finishWrite it adds
// nothing to the history, sends no event and starts no next write.
void ServePanel::answerStopped(PendingWrite& w, const QString& why) {
    const QString text = w.assignment.text;
    printErr(QStringLiteral("write %1 failed: %2").arg(text, why));
    if (!w.socket || w.socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    sendJson(*w.responder,
             QJsonObject{{QStringLiteral("ok"), false},
                         {QStringLiteral("write"), text},
                         {QStringLiteral("error"), why}},
             Status::ServiceUnavailable);
    // flush hands over what the socket takes now, without waiting for the event loop;
    // disconnectFromHost then closes once the remaining bytes are written.
    w.socket->flush();
    w.socket->disconnectFromHost();
}

} // namespace talmo::host
