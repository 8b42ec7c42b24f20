// talmo-host monitor: listens on a line where another master (a panel) talks
// to the PLC, as a second RS-485 adapter on the bus does, and never sends a
// byte. The stream is cut into frames by their framing and by the gap
// between characters, each frame printed as --trace prints it, replies
// paired with their requests, and at the end the statistics per station.
// Bytes that form no frame are shown and kept (in the capture too).
#include "capture_recorder.h"
#include "frame_splitter.h"
#include "frame_text.h"
#include "host_session.h"
#include "serial_transport.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>

namespace talmo::host {

namespace {

// How long one read waits, so that stop signals and the gap are seen.
constexpr int kPollMs = 20;

int64_t wallUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

class Monitor {
public:
    Monitor(Session& s, int64_t startUs) : s_(s), startUs_(startUs) {}

    bool openCapture(QString* error) {
        if (s_.o.captureFile.isEmpty()) {
            return true;
        }
        const capture::CaptureHeader header = captureHeaderOf(s_, QStringLiteral("monitor"));
        writer_ = std::make_unique<capture::PcapngWriter>();
        return writer_->open(s_.o.captureFile, capture::sectionFor(header),
                             capture::interfaceFor(header), error);
    }

    void take(const capture::SplitFrame& f) {
        const capture::ExchangePairer::Seen seen = pairer_.add(f);
        const QString at = QStringLiteral("%1 ms").arg((f.startUs - startUs_) / 1000, 7);
        using Role = capture::ExchangePairer::Role;
        if (seen.previousUnanswered) {
            printOut(QStringLiteral("%1 #%2 -- no reply").arg(at).arg(number_));
        }
        QString kind;
        capture::Direction direction = capture::Direction::Inbound;
        switch (seen.role) {
        case Role::Request:
            ++number_;
            kind = QStringLiteral("request");
            direction = capture::Direction::Outbound;
            printOut(QStringLiteral("%1 #%2 TX %3  %4")
                         .arg(at)
                         .arg(number_)
                         .arg(readableBytes(f.bytes), describeRequest(f.bytes)));
            break;
        case Role::Reply:
            kind = QStringLiteral("reply");
            printOut(QStringLiteral("%1 #%2 RX %3  %4 (reply in %5 ms)")
                         .arg(at)
                         .arg(number_)
                         .arg(readableBytes(f.bytes), describeReply(f.bytes, seen.expectedLength))
                         .arg(static_cast<double>(seen.replyUs) / 1000.0, 0, 'f', 1));
            break;
        case Role::OrphanReply:
            kind = QStringLiteral("orphan-reply");
            printOut(QStringLiteral("%1 RX %2  %3 [a reply without request]")
                         .arg(at, readableBytes(f.bytes),
                              describeReply(f.bytes, static_cast<int>(f.bytes.size()))));
            break;
        case Role::Unframed:
            kind = QStringLiteral("unframed");
            direction = capture::Direction::Unknown;
            printOut(QStringLiteral("%1 ?? %2  [%3 bytes that form no frame]")
                         .arg(at, readableBytes(f.bytes))
                         .arg(f.bytes.size()));
            break;
        }
        if (writer_ && writer_->isOpen()) {
            capture::Packet p;
            p.timestampUs = f.startUs;
            p.data = f.bytes;
            p.direction = direction;
            p.comments << capture::monitorComment(kind);
            QString error;
            if (!writer_->write(p, &error)) {
                printErr(error + QStringLiteral("; the capture stops here"));
                writer_->close();
            }
        }
    }

    void printStatistics() {
        pairer_.finish();
        printOut(QStringLiteral("station  requests  replies  no reply  NAK  bad checksum  "
                                "reply ms (mean, max)"));
        for (const auto& entry : pairer_.stations()) {
            const capture::StationStats& st = entry.second;
            const double mean =
                st.replies > 0 ? static_cast<double>(st.replyUsTotal) / 1000.0 / st.replies : 0;
            printOut(
                QStringLiteral("%1  %2  %3  %4  %5  %6  %7, %8")
                    .arg(entry.first < 0 ? QStringLiteral("?") : QString::number(entry.first), 7)
                    .arg(st.requests, 8)
                    .arg(st.replies, 7)
                    .arg(st.noReplies, 8)
                    .arg(st.naks, 3)
                    .arg(st.badChecksums, 12)
                    .arg(mean, 0, 'f', 1)
                    .arg(static_cast<double>(st.replyUsMax) / 1000.0, 0, 'f', 1));
        }
        printOut(QStringLiteral("replies without request: %1; bytes that form no frame: %2 in %3 "
                                "pieces")
                     .arg(pairer_.orphanReplies())
                     .arg(pairer_.unframedBytes())
                     .arg(pairer_.unframedChunks()));
    }

private:
    Session& s_;
    int64_t startUs_;
    capture::ExchangePairer pairer_;
    std::unique_ptr<capture::PcapngWriter> writer_;
    qint64 number_ = 0;
};

} // namespace

int runMonitor(Session& s) {
    s.portName = s.o.port;
    const int gapMs = s.o.charTimeoutMs >= 0 ? s.o.charTimeoutMs : charGapMs(s.o.serial);
    Monitor monitor(s, wallUs());
    QString error;
    if (!monitor.openCapture(&error)) {
        printErr(error);
        return kExitUsage;
    }
    // The port is opened and read on a thread of its own that runs no event
    // loop, as the communication loop's: on the main thread, whose event loop
    // waits for the stop signals, the serial port's own notifier would take
    // the bytes first.
    std::atomic<bool> stop{false};
    int exitCode = kExitOk;
    bool listened = false;
    const std::unique_ptr<QThread> listener(QThread::create([&] {
        // Never written to: the transport is only read from.
        SerialTransport link(s.o.port, s.o.serial, false, s.o.io);
        QString openError;
        if (!link.open(&openError)) {
            printErr(openError);
            exitCode = kExitPort;
            return;
        }
        listened = true;
        if (!link.openNote().isEmpty()) {
            printErr(link.openNote());
        }
        printErr(QStringLiteral("listening on %1 at %2, sending nothing; a frame ends after %3 "
                                "ms of silence; stop with Ctrl+C")
                     .arg(s.o.port, s.o.serial.describe())
                     .arg(gapMs));
        const QDeadlineTimer deadline(
            s.o.durationS > 0 ? static_cast<qint64>(s.o.durationS * 1000.0) : -1);
        capture::FrameSplitter splitter(static_cast<int64_t>(gapMs) * 1000);
        const auto drain = [&] {
            capture::SplitFrame f;
            while (splitter.next(&f)) {
                monitor.take(f);
            }
        };
        while (!stop.load() && !deadline.hasExpired()) {
            QByteArray got;
            if (link.read(got, 4096, kPollMs) == tools::IoStatus::Lost) {
                printErr(QStringLiteral("the port is gone (%1)").arg(link.errorText()));
                exitCode = kExitPort;
                break;
            }
            splitter.feed(got, wallUs());
            drain();
        }
        splitter.finish();
        drain();
        link.close();
    }));
    QEventLoop events;
    QObject::connect(listener.get(), &QThread::finished, &events, &QEventLoop::quit);
    s.stopSignals->setHandler([&](int sig) {
        s.stoppedBy = sig;
        stop.store(true);
    });
    listener->start();
    events.exec();
    listener->wait();
    if (listened) {
        monitor.printStatistics();
    }
    return exitCode;
}

} // namespace talmo::host
