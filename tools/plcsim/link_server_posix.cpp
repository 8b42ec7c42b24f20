// The serving loop on a descriptor: poll() on the line and the stop pipe.
#include "link_server.h"

#include "pty.h"
#include "request_framer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace talmo::sim {

bool LinkServer::run(int fd, int stopFd, QString* error) {
#if defined(__linux__)
    // Replies are timed to the microsecond: the kernel's default slack of
    // 50 us on every timed wait of this thread would add to each of them.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    // Sets the start that live ticks and trace times count from, so it comes before the first
    // msToNextLiveTick().
    begin();
    RequestFramer framer;
    char buffer[1024];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // With live values off the timeout is -1 and poll() waits until the line or the stop pipe
        // has something; otherwise it wakes in time for the next tick.
        const int ready = poll(fds, 2, msToNextLiveTick());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = systemError("poll");
            return false;
        }
        // Looked at before the line, so a stop wins over requests that came in at the same time.
        if (fds[1].revents != 0) {
            return true;
        }
        runLiveTicks();
        // Data is read before a hang-up is acted on: POLLIN and POLLHUP can be set together, and
        // the requests still waiting are then answered first.
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0) {
                // A non-blocking read may still find nothing or be interrupted: that is no
                // failure, so the loop polls again.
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
            noteGarbage(framer.discarded());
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
    const Answer a = answer(request);
    for (const Outgoing& reply : a.replies) {
        // One piece, or one character a piece.
        const int pieces = reply.characterUs > 0 ? static_cast<int>(reply.bytes.size()) : 1;
        Wait written = Wait::Done;
        for (int i = 0; i < pieces && written == Wait::Done; ++i) {
            if (sleepUntil(stopFd, reply.sendAtUs + i * reply.characterUs) == Wait::Stopped) {
                return Wait::Stopped;
            }
            written =
                writeAll(fd, stopFd, pieces == 1 ? reply.bytes : reply.bytes.mid(i, 1), error);
        }
        // Skipped means the line stayed blocked: the rest of this reply is given up and the next
        // one is tried. Stopped and Failed end the serving.
        if (written == Wait::Done) {
            noteSent(reply);
        } else if (written != Wait::Skipped) {
            return written;
        }
    }
    return Wait::Done;
}

LinkServer::Wait LinkServer::sleepUntil(int stopFd, int64_t deadlineUs) {
    for (;;) {
        const int64_t leftUs = deadlineUs - nowUs();
        if (leftUs <= 0) {
            return Wait::Done;
        }
        if (leftUs < 1000) {
            // poll() counts whole milliseconds: the last fraction is slept
            // to the microsecond (too short to miss a stop).
            std::this_thread::sleep_for(std::chrono::microseconds(leftUs));
            return Wait::Done;
        }
        pollfd stop{stopFd, POLLIN, 0};
        // Whole milliseconds rounded down, so the timeout does not reach past the deadline: with
        // 2500 us left it is 2 ms, and the next round sleeps the last 500 us.
        const int ready = poll(&stop, 1, static_cast<int>(leftUs / 1000));
        if (ready > 0) {
            return Wait::Stopped;
        }
        // An interrupted poll() goes round again with the time left; after another error the reply
        // is sent at once, early, rather than not at all.
        if (ready < 0 && errno != EINTR) {
            return Wait::Done;
        }
    }
}

// Writes first and polls only when the line takes no more; after a partial write it carries on
// from done. The stall limit applies to each wait for room, not to the whole reply.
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
            noteBlocked(bytes.mid(done));
            return Wait::Skipped;
        }
    }
    return Wait::Done;
}

} // namespace talmo::sim
