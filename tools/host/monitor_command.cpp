// talmo-host monitor: listens on a line where another master (a panel) talks
// to the PLC, as a second RS-485 adapter on the bus does, and never sends a
// byte. The stream is cut into frames by their framing and by the gap
// between characters, each frame printed as --trace prints it, replies
// paired with their requests, and at the end the statistics per station.
// Bytes that form no frame are shown and kept (in the capture too).
//
// The port is read as fast as the line brings bytes, whatever standard output
// does: the lines wait for it in a bounded queue written by a thread of its
// own, and a frame whose line finds the queue full is counted as not shown
// (it still counts in the statistics and goes into the capture). Bytes read
// = bytes shown + bytes not shown, both told at the end.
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
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace talmo::host {

namespace {

// How long one read waits, so that stop signals and the gap are seen.
constexpr int kPollMs = 20;
// The most one read takes from the port: a flood is read in few calls.
constexpr int kReadBytes = 64 * 1024;
// Characters of lines waiting for standard output; a frame whose line finds
// no room is not shown. 4 Mi characters (8 MiB) ride out a pause of the
// reader of several seconds at 115200 baud, and bound the memory in a flood.
constexpr qsizetype kMaxPendingChars = 4 * 1024 * 1024;
// At the end, how long the lines still waiting may take to go out, and then
// the statistics: --duration holds within a second however standard output
// is read.
constexpr int kDrainMs = 500;
constexpr int kStatisticsMs = 300;
// Characters written to standard output at once.
constexpr qsizetype kWriteChars = 64 * 1024;

int64_t wallUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// What became of the bytes read: shown on standard output or not.
struct Shown {
    int64_t bytesRead = 0;
    int64_t bytesShown = 0;
    int64_t bytesDropped = 0;
    int64_t framesDropped = 0;
};

// The lines on their way to standard output, written by a thread of its own
// so that a reader who falls behind never holds up the port. Bounded: offer()
// refuses a line when kMaxPendingChars are waiting. Standard output is
// written only when it takes bytes (writeStdoutWithin), so that at the end a
// reader who reads nothing holds nothing up either.
class LineQueue {
public:
    // Whether a line may still be queued.
    bool hasRoom() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return pendingChars_ < kMaxPendingChars;
    }

    // The line of a frame of `frameBytes` bytes; false: no room, not queued.
    bool offer(QString text, int64_t frameBytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (pendingChars_ + text.size() > kMaxPendingChars) {
            return false;
        }
        pendingChars_ += text.size();
        lines_.push_back(Line{std::move(text), frameBytes});
        wake_.notify_one();
        return true;
    }

    // No more lines; those still waiting get until `drainUntil`, the rest is
    // not shown.
    void close(const QDeadlineTimer& drainUntil) {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        drainUntil_ = drainUntil;
        wake_.notify_one();
    }

    // The writer thread: until closed and empty, or the drain time is over.
    void write() {
        for (;;) {
            std::vector<Line> batch;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !lines_.empty(); });
                if (lines_.empty() || stopped_ || (closed_ && drainUntil_.hasExpired())) {
                    return;
                }
                qsizetype chars = 0;
                while (!lines_.empty() && chars < kWriteChars) {
                    chars += lines_.front().text.size();
                    pendingChars_ -= lines_.front().text.size();
                    batch.push_back(std::move(lines_.front()));
                    lines_.pop_front();
                }
            }
            // Where each line ends in the bytes written: a line is shown
            // once all of it went out.
            QByteArray out;
            std::vector<qsizetype> ends;
            for (const Line& l : batch) {
                out += l.text.toLocal8Bit();
                ends.push_back(out.size());
            }
            qint64 written = 0;
            const bool whole = writeOut(out, &written);
            const std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < batch.size(); ++i) {
                if (ends[i] <= written) {
                    shown_ += batch[i].frameBytes;
                } else {
                    dropped_ += batch[i].frameBytes;
                    droppedFrames_ += batch[i].frameBytes > 0 ? 1 : 0;
                }
            }
            if (!whole) {
                cutLine_ = written > 0 && out.at(written - 1) != '\n';
                stopped_ = true;
                return;
            }
        }
    }

    // Once the writer has ended: `text` within `deadline`, after the end of
    // a line cut short; false when standard output did not take all of it.
    bool writeLast(QByteArray text, const QDeadlineTimer& deadline) {
        if (failed()) {
            return false;
        }
        if (cutLine_) {
            text.prepend('\n');
        }
        qint64 written = 0;
        while (written < text.size()) {
            const qint64 n =
                writeStdoutWithin(text.constData() + written, text.size() - written, kPollMs);
            if (n < 0 || (n == 0 && deadline.hasExpired())) {
                return false;
            }
            written += n;
        }
        return true;
    }

    // Once the writer has ended: bytes shown, bytes (and frames) whose lines
    // were queued but never wholly written, whether standard output failed.
    int64_t shownBytes() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }
    int64_t unwrittenBytes() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        int64_t n = dropped_;
        for (const Line& l : lines_) {
            n += l.frameBytes;
        }
        return n;
    }
    int64_t unwrittenFrames() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        int64_t n = droppedFrames_;
        for (const Line& l : lines_) {
            n += l.frameBytes > 0 ? 1 : 0;
        }
        return n;
    }
    bool failed() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

private:
    struct Line {
        QString text; // with its newline
        int64_t frameBytes = 0;
    };

    // Writes `out` as standard output takes it; false when it failed, or
    // took nothing once the drain time was over. *written: bytes that went.
    bool writeOut(const QByteArray& out, qint64* written) {
        while (*written < out.size()) {
            const qint64 n =
                writeStdoutWithin(out.constData() + *written, out.size() - *written, kPollMs);
            if (n < 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                failed_ = true;
                return false;
            }
            *written += n;
            if (n == 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (closed_ && drainUntil_.hasExpired()) {
                    return false;
                }
            }
        }
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Line> lines_;
    qsizetype pendingChars_ = 0;
    bool closed_ = false;
    bool stopped_ = false; // the writer has given up
    bool failed_ = false;  // standard output failed
    bool cutLine_ = false; // the last line written was cut short
    QDeadlineTimer drainUntil_;
    int64_t shown_ = 0;
    int64_t dropped_ = 0;
    int64_t droppedFrames_ = 0;
};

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

    // Every frame counts in the statistics and goes into the capture; its
    // line is shown when standard output keeps up.
    void take(const capture::SplitFrame& f) {
        const capture::ExchangePairer::Seen seen = pairer_.add(f);
        using Role = capture::ExchangePairer::Role;
        const qint64 unanswered = seen.previousUnanswered ? number_ : -1;
        QString kind;
        capture::Direction direction = capture::Direction::Inbound;
        switch (seen.role) {
        case Role::Request:
            ++number_;
            kind = QStringLiteral("request");
            direction = capture::Direction::Outbound;
            break;
        case Role::Reply:
            kind = QStringLiteral("reply");
            break;
        case Role::OrphanReply:
            kind = QStringLiteral("orphan-reply");
            break;
        case Role::Unframed:
            kind = QStringLiteral("unframed");
            direction = capture::Direction::Unknown;
            break;
        }
        capturePacket(f, direction, kind);
        shown_.bytesRead += f.bytes.size();
        // The line is made only when it has a chance to go out.
        if (!output_.hasRoom() || !output_.offer(lineOf(f, seen, unanswered), f.bytes.size())) {
            shown_.bytesDropped += f.bytes.size();
            ++shown_.framesDropped;
        }
    }

    // The line queue's writer; run on a thread of its own.
    void writeLines() { output_.write(); }

    // No more frames: the lines still waiting get a moment to go out.
    void closeOutput() { output_.close(QDeadlineTimer(kDrainMs)); }

    // After the writer has ended: on standard output, or on standard error
    // when standard output takes them not within `deadline`.
    void printStatistics(const QDeadlineTimer& deadline) {
        pairer_.finish();
        QStringList lines{QStringLiteral("station  requests  replies  no reply  NAK  bad checksum  "
                                         "reply ms (mean, max)")};
        for (const auto& entry : pairer_.stations()) {
            const capture::StationStats& st = entry.second;
            // A station that never replied has no reply time: "-", not 0.0.
            const QString replyMs =
                st.replies > 0
                    ? QStringLiteral("%1, %2")
                          .arg(static_cast<double>(st.replyUsTotal) / 1000.0 / st.replies, 0, 'f',
                               1)
                          .arg(static_cast<double>(st.replyUsMax) / 1000.0, 0, 'f', 1)
                    : QStringLiteral("-");
            lines << QStringLiteral("%1  %2  %3  %4  %5  %6  %7")
                         .arg(entry.first < 0 ? QStringLiteral("?") : QString::number(entry.first),
                              7)
                         .arg(st.requests, 8)
                         .arg(st.replies, 7)
                         .arg(st.noReplies, 8)
                         .arg(st.naks, 3)
                         .arg(st.badChecksums, 12)
                         .arg(replyMs);
        }
        lines << QStringLiteral("replies without request: %1; bytes that form no frame: %2 in %3 "
                                "pieces")
                     .arg(pairer_.orphanReplies())
                     .arg(pairer_.unframedBytes())
                     .arg(pairer_.unframedChunks());
        shown_.bytesShown = output_.shownBytes();
        shown_.bytesDropped += output_.unwrittenBytes();
        shown_.framesDropped += output_.unwrittenFrames();
        lines << QStringLiteral("bytes read: %1; shown: %2; not shown (output fell behind): %3 "
                                "in %4 frames")
                     .arg(shown_.bytesRead)
                     .arg(shown_.bytesShown)
                     .arg(shown_.bytesDropped)
                     .arg(shown_.framesDropped);
        if (output_.failed()) {
            printErr(QStringLiteral("cannot write to standard output; the lines stop there"));
        }
        if (shown_.bytesDropped > 0) {
            printErr(QStringLiteral("standard output did not keep up: %1 of the %2 bytes read "
                                    "(%3 frames) were not shown; the statistics count them")
                         .arg(QString::number(shown_.bytesDropped),
                              QString::number(shown_.bytesRead),
                              QString::number(shown_.framesDropped)));
        }
        const QString text = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
        if (!output_.writeLast(text.toLocal8Bit(), deadline)) {
            printErr(QStringLiteral("standard output takes nothing; the statistics:"));
            for (const QString& l : lines) {
                printErr(l);
            }
        }
    }

private:
    // The frame's line, after the line of a request left unanswered.
    QString lineOf(const capture::SplitFrame& f, const capture::ExchangePairer::Seen& seen,
                   qint64 unanswered) const {
        using Role = capture::ExchangePairer::Role;
        const QString at = traceMsTime((f.startUs - startUs_) / 1000);
        QString text;
        if (unanswered >= 0) {
            text = monitorNoReplyLine(at, unanswered) + QLatin1Char('\n');
        }
        switch (seen.role) {
        case Role::Request:
            text += monitorRequestLine(at, number_, f.bytes);
            break;
        case Role::Reply:
            text += monitorReplyLine(at, number_, f.bytes, seen.expectedLength, seen.replyUs);
            break;
        case Role::OrphanReply:
            text += monitorOrphanLine(at, f.bytes);
            break;
        case Role::Unframed:
            text += monitorUnframedLine(at, f.bytes);
            break;
        }
        return text + QLatin1Char('\n');
    }

    void capturePacket(const capture::SplitFrame& f, capture::Direction direction,
                       const QString& kind) {
        if (!writer_ || !writer_->isOpen()) {
            return;
        }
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

    Session& s_;
    int64_t startUs_;
    capture::ExchangePairer pairer_;
    std::unique_ptr<capture::PcapngWriter> writer_;
    qint64 number_ = 0;
    LineQueue output_;
    Shown shown_;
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
                     .arg(s.o.port, s.o.serial.describe(), QString::number(gapMs)));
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
            if (link.read(got, kReadBytes, kPollMs) == tools::IoStatus::Lost) {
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
    const std::unique_ptr<QThread> output(QThread::create([&] { monitor.writeLines(); }));
    output->start();
    listener->start();
    events.exec();
    listener->wait();
    monitor.closeOutput();
    output->wait();
    if (listened) {
        monitor.printStatistics(QDeadlineTimer(kStatisticsMs));
    }
    return exitCode;
}

} // namespace talmo::host
