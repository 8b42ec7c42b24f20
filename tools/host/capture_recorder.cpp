/*
 * Writes each exchange that the loop reports to a capture file, as a request packet and a reply
 * packet. attachCapture() opens the file with a header built from the session and then registers
 * an observer that hands every exchange to a Recorder. The file's state is shared between the
 * Recorder and the session. The Recorder keeps a plain reference to the session, which must
 * therefore outlive the observer.
 */
#include "capture_recorder.h"

#include "command_table.h"
#include "frame_text.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <memory>

namespace talmo::host {

namespace {

// Written on the loop's thread. A failure to write stops the capture there,
// for good (a capture with a hole would replay wrongly), and is said once.
class Recorder {
public:
    Recorder(Session& s, std::shared_ptr<FileState> state)
        : session_(s), state_(std::move(state)) {}
    bool open(const QString& path, const capture::CaptureHeader& header, QString* error) {
        return writer_.open(path, capture::sectionFor(header), capture::interfaceFor(header),
                            error);
    }
    void record(const ExchangeRecord& r) {
        // A failed write closes the writer, so every later exchange is dropped here.
        if (!writer_.isOpen()) {
            return;
        }
        // The request's time stamp comes from the loop's millisecond clock:
        // never let it fall before the packet written last.
        capture::Packet request;
        request.timestampUs = std::max<qint64>(r.requestUs, lastUs_);
        // With lastUs_ at 5000, a request at 4000 and its reply at 4800 are both stamped 5000; a
        // request at 6000 with its reply at 6900 keeps both times.
        lastUs_ = std::max<qint64>(request.timestampUs, r.replyUs);
        request.data = r.request;
        request.direction = capture::Direction::Outbound;
        request.comments << capture::requestComment(
            r.number, r.var.direction == 1 ? QStringLiteral("write") : QStringLiteral("read"),
            blockText(r.var), r.answeredLocally);
        // Added even when the reply timed out: the comment then carries that outcome, and the
        // packets stay in pairs.
        capture::Packet reply;
        reply.timestampUs = lastUs_;
        reply.data = r.reply;
        reply.direction = capture::Direction::Inbound;
        reply.comments << capture::replyComment(r.number, r.result, r.replyTimedOut,
                                                r.answeredLocally);
        // The request with its reply, as one piece: a replay pairs them.
        QString error;
        if (!writer_.write(QVector<capture::Packet>{request, reply}, &error)) {
            writer_.close();
            if (state_->stop(writer_.lastReason())) {
                session_.noteEvent(state_->message());
            }
        }
    }

private:
    Session& session_;
    std::shared_ptr<FileState> state_;
    capture::PcapngWriter writer_;
    qint64 lastUs_ = 0;
};

} // namespace

capture::CaptureHeader captureHeaderOf(const Session& s, const QString& command) {
    capture::CaptureHeader h;
    h.application = QStringLiteral("talmo-host %1").arg(QStringLiteral(TALMO_HOST_VERSION));
    h.command = command;
    // A write is described by its assignments, any other command by its items.
    if (s.o.command == Command::Write) {
        for (const WriteAssignment& w : s.writes) {
            h.items << w.text;
        }
    } else {
        for (const ScreenItem& item : s.items) {
            h.items << item.text;
        }
    }
    h.station = s.linkStation;
    h.maxFrameWords = s.o.maxFrameWords;
    h.multiStation = s.o.multiStation;
    h.retries = s.o.retries;
    h.writeMode = s.o.writeMode;
    h.line = s.o.serial.describe();
    h.port = s.portName;
    return h;
}

bool attachCapture(Session& s, QString* error) {
    if (s.o.captureFile.isEmpty()) {
        return true;
    }
    auto state = std::make_shared<FileState>(QStringLiteral("capture"), s.o.captureFile);
    auto recorder = std::make_shared<Recorder>(s, state);
    // The header is built at this moment, so the session's items, station and port name must be
    // settled before the call.
    if (!recorder->open(s.o.captureFile, captureHeaderOf(s, commandName(s.o.command)), error)) {
        return false;
    }
    // Reached only with the file open: after a failure the session has no new capture state and
    // the loop no new observer.
    s.files.capture = state;
    // The observer holds the recorder by shared pointer, and that copy keeps the recorder and its
    // open file alive once this function has returned.
    s.loop->addExchangeObserver([recorder](const ExchangeRecord& r) { recorder->record(r); });
    return true;
}

} // namespace talmo::host
