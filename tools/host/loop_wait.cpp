// Waiting on the main thread for the communication loop: the loop wakes this
// thread once, when the condition holds (CommLoop::notifyWhen); a time limit
// and the stop signals end the wait too.
#include "host_session.h"

#include <QEventLoop>
#include <QTimer>

#include <limits>

namespace talmo::host {

WaitEnd waitForLoop(Session& s, const CommLoop::Condition& condition, qint64 limitMs) {
    QEventLoop events;
    WaitEnd end = WaitEnd::Reached;
    const auto endWith = [&](WaitEnd why) {
        end = why;
        events.quit();
    };
    QObject::connect(s.loop.get(), &CommLoop::reached, &events, [&] {
        // A wake-up of an earlier condition may still arrive: test again.
        if (condition(s.loop->stats())) {
            endWith(WaitEnd::Reached);
        }
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &events, [&] { endWith(WaitEnd::TimedOut); });
    if (limitMs > 0) {
        limit.start(static_cast<int>(std::min<qint64>(limitMs, std::numeric_limits<int>::max())));
    }
    s.stopSignals->setHandler([&](int sig) {
        s.stoppedBy = sig;
        endWith(WaitEnd::Stopped);
    });
    if (s.stoppedBy != 0) {
        end = WaitEnd::Stopped;
    } else if (!s.loop->notifyWhen(condition)) {
        events.exec();
    }
    s.loop->notifyWhen({});
    s.stopSignals->setHandler([&s](int sig) { s.stoppedBy = sig; });
    return end;
}

} // namespace talmo::host
