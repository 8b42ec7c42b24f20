#include "capture_recorder.h"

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
    Recorder(std::function<void(const QString&)> note, std::shared_ptr<FileState> state)
        : note_(std::move(note)), state_(std::move(state)) {}
    bool open(const QString& path, const capture::CaptureHeader& header, QString* error) {
        return writer_.open(path, capture::sectionFor(header), capture::interfaceFor(header),
                            error);
    }
    void record(const ExchangeRecord& r) {
        if (!writer_.isOpen()) {
            return;
        }
        // The request's time stamp comes from the loop's millisecond clock:
        // never let it fall before the packet written last.
        capture::Packet request;
        request.timestampUs = std::max<qint64>(r.requestUs, lastUs_);
        lastUs_ = std::max<qint64>(request.timestampUs, r.replyUs);
        request.data = r.request;
        request.direction = capture::Direction::Outbound;
        request.comments << capture::requestComment(
            r.number, r.var.direction == 1 ? QStringLiteral("write") : QStringLiteral("read"),
            blockText(r.var), r.answeredLocally);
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
                note_(state_->message());
            }
        }
    }

private:
    std::function<void(const QString&)> note_;
    std::shared_ptr<FileState> state_;
    capture::PcapngWriter writer_;
    qint64 lastUs_ = 0;
};

} // namespace

std::shared_ptr<FileState> attachCapture(CommLoop& loop, const QString& path,
                                         const capture::CaptureHeader& header,
                                         std::function<void(const QString&)> note, QString* error) {
    auto state = std::make_shared<FileState>(QStringLiteral("capture"), path);
    auto recorder = std::make_shared<Recorder>(std::move(note), state);
    if (!recorder->open(path, header, error)) {
        return nullptr;
    }
    loop.addExchangeObserver([recorder](const ExchangeRecord& r) { recorder->record(r); });
    return state;
}

} // namespace talmo::host
