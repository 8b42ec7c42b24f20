#include "link_server.h"

#include "request_framer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace talmo::sim {

namespace {

// How long a reply may wait for room on the line before it is given up
// (nobody reads the other end).
constexpr int kWriteStallMs = 2000;
// Live ticks caught up at most at once (after the process was suspended).
constexpr int64_t kMaxLiveCatchUp = 50;

QString systemError(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

void setFlags(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

QString silenceReason(RequestOutcome outcome) {
    switch (outcome) {
    case RequestOutcome::NotFramed:
        return QStringLiteral("not a frame");
    case RequestOutcome::BadChecksum:
        return QStringLiteral("bad checksum");
    case RequestOutcome::OtherStation:
        return QStringLiteral("station not served");
    default:
        return QString();
    }
}

} // namespace

// ---- StopSignal -------------------------------------------------------------------------

StopSignal::StopSignal() {
    if (pipe(fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    setFlags(fds_[0]);
    setFlags(fds_[1]);
}

StopSignal::~StopSignal() {
    if (fds_[0] >= 0) {
        close(fds_[0]);
        close(fds_[1]);
    }
}

void StopSignal::notify() {
    if (fds_[1] >= 0) {
        const char byte = 1;
        const ssize_t ignored = write(fds_[1], &byte, 1); // a full pipe is still a stop
        (void)ignored;
    }
}

void StopSignal::reset() {
    char buffer[64];
    while (fds_[0] >= 0 && read(fds_[0], buffer, sizeof buffer) > 0) {
    }
}

// ---- LinkServer -------------------------------------------------------------------------

LinkServer::LinkServer(PlcModel& model, std::mutex& modelMutex, ServerOptions options)
    : model_(model), modelMutex_(modelMutex), options_(std::move(options)),
      injector_(options_.faults) {}

int64_t LinkServer::nowUs() const {
    return PlcModel::nowUs();
}

void LinkServer::setFaults(const FaultOptions& faults) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    options_.faults = faults;
    injector_ = FaultInjector(faults);
}

ServerStats LinkServer::stats() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return stats_;
}

void LinkServer::trace(TraceEvent::Kind kind, const QByteArray& bytes, const QString& note) {
    if (!options_.trace) {
        return;
    }
    TraceEvent event;
    event.kind = kind;
    event.elapsedMs = (nowUs() - startUs_) / 1000;
    event.bytes = bytes;
    event.note = note;
    options_.trace(event);
}

void LinkServer::runLiveTicks() {
    if (!options_.liveValues) {
        return;
    }
    const int64_t due = (nowUs() - startUs_) / (PlcModel::kLiveTickMs * 1000);
    if (due <= liveTicksDone_) {
        return;
    }
    const int64_t ticks = std::min(due - liveTicksDone_, kMaxLiveCatchUp);
    liveTicksDone_ = due;
    std::lock_guard<std::mutex> lock(modelMutex_);
    for (int64_t i = 0; i < ticks; ++i) {
        model_.liveTick();
    }
}

bool LinkServer::run(int fd, int stopFd, QString* error) {
    startUs_ = nowUs();
    liveTicksDone_ = 0;
    RequestFramer framer;
    char buffer[1024];
    for (;;) {
        int timeoutMs = -1;
        if (options_.liveValues) {
            const int64_t next = startUs_ + (liveTicksDone_ + 1) * PlcModel::kLiveTickMs * 1000;
            timeoutMs = static_cast<int>(std::max<int64_t>(0, (next - nowUs() + 999) / 1000));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = systemError("poll");
            return false;
        }
        if (fds[1].revents != 0) {
            return true;
        }
        runLiveTicks();
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    continue;
                }
                *error = systemError("read from the line");
                return false;
            }
            if (got == 0) {
                *error = QStringLiteral("the line was closed");
                return false;
            }
            framer.feed(buffer, static_cast<int>(got));
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                stats_.garbageBytes = framer.discarded();
            }
            QByteArray request;
            while (framer.next(&request)) {
                const Wait outcome = serve(fd, stopFd, request, error);
                if (outcome == Wait::Stopped) {
                    return true;
                }
                if (outcome == Wait::Failed) {
                    return false;
                }
            }
        } else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            *error = QStringLiteral("the line was hung up");
            return false;
        }
    }
}

LinkServer::Wait LinkServer::serve(int fd, int stopFd, const QByteArray& request, QString* error) {
    const int64_t startUs = nowUs();
    RequestDamage damage;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        damage = injector_.damageRequest(request);
    }
    trace(TraceEvent::Kind::Request, damage.bytes, damage.describe());

    RequestOutcome outcome = RequestOutcome::NotFramed;
    QByteArray reply;
    bool drawsReply = false; // the frame as sent is one the model answers
    {
        std::lock_guard<std::mutex> lock(modelMutex_);
        reply = model_.handleRequest(damage.bytes, &outcome);
        drawsReply = damage.damaged ? model_.answers(request) : !reply.isEmpty();
    }
    FaultResult fault;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++stats_.requests;
        stats_.damagedRequests += damage.damaged ? 1 : 0;
        if (reply.isEmpty()) {
            ++stats_.silent;
            if (drawsReply) {
                injector_.skipReply();
            }
        } else {
            ++(outcome == RequestOutcome::Refused ? stats_.refused : stats_.answered);
            if (drawsReply) {
                fault = injector_.apply(reply);
            } else {
                fault.bytes = reply;
            }
            stats_.dropped += fault.dropped ? 1 : 0;
            stats_.corrupted += fault.corrupted ? 1 : 0;
            stats_.shortened += fault.shortened ? 1 : 0;
            stats_.lengthened += fault.lengthened ? 1 : 0;
            stats_.lowerCased += fault.lowerCased ? 1 : 0;
            stats_.late += fault.delayMs > 0 ? 1 : 0;
        }
    }
    if (reply.isEmpty()) {
        trace(TraceEvent::Kind::Silent, QByteArray(), silenceReason(outcome));
        return Wait::Done;
    }
    if (fault.dropped) {
        trace(TraceEvent::Kind::Silent, QByteArray(), QStringLiteral("reply dropped"));
        return Wait::Done;
    }

    // The reply leaves when the request and the reply would have passed the
    // line (over a pseudo-terminal both take no time), plus any late fault.
    int64_t holdUs = static_cast<int64_t>(fault.delayMs) * 1000;
    if (options_.wireTime) {
        holdUs += tools::wireTimeUs(options_.line, request.size() + fault.bytes.size());
    }
    if (holdUs > 0 && sleepUntil(stopFd, startUs + holdUs) == Wait::Stopped) {
        return Wait::Stopped;
    }
    const Wait written = writeAll(fd, stopFd, fault.bytes, error);
    if (written == Wait::Done) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            ++stats_.sent;
        }
        trace(TraceEvent::Kind::Reply, fault.bytes, fault.describe());
    }
    return written == Wait::Skipped ? Wait::Done : written;
}

LinkServer::Wait LinkServer::sleepUntil(int stopFd, int64_t deadlineUs) {
    for (;;) {
        const int64_t leftUs = deadlineUs - nowUs();
        if (leftUs <= 0) {
            return Wait::Done;
        }
        pollfd stop{stopFd, POLLIN, 0};
        const int ready = poll(&stop, 1, static_cast<int>((leftUs + 999) / 1000));
        if (ready > 0) {
            return Wait::Stopped;
        }
        if (ready < 0 && errno != EINTR) {
            return Wait::Done;
        }
    }
}

LinkServer::Wait LinkServer::writeAll(int fd, int stopFd, const QByteArray& bytes, QString* error) {
    int done = 0;
    const int total = static_cast<int>(bytes.size());
    while (done < total) {
        const ssize_t wrote =
            write(fd, bytes.constData() + done, static_cast<size_t>(total - done));
        if (wrote > 0) {
            done += static_cast<int>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *error = systemError("write to the line");
            return Wait::Failed;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        const int ready = poll(fds, 2, kWriteStallMs);
        if (ready < 0 && errno != EINTR) {
            *error = systemError("poll");
            return Wait::Failed;
        }
        if (fds[1].revents != 0) {
            return Wait::Stopped;
        }
        if (ready == 0) {
            trace(TraceEvent::Kind::Note, bytes.mid(done),
                  QStringLiteral("line blocked; rest of the reply discarded"));
            return Wait::Skipped;
        }
    }
    return Wait::Done;
}

} // namespace talmo::sim
