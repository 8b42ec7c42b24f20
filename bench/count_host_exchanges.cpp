// Runs the reference host's communication loop (CommLoop, on its own thread)
// against the driver library for N good exchanges, over an in-memory link
// that answers every request at once with a good reply, for instruction
// counts of the host's communication thread under callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect='talmo::host::CommLoop::exchangeOne()'
//            talmo-bench-host-exchanges 20000
//
// Only CommLoop::exchangeOne (one exchange: the driver's ComCommunication,
// the link, DataCom, the counters) is counted; instructions per good
// exchange = collected / the exchanges the program prints (at least N: the
// loop runs on until the main thread sees N). The read list is one block of 16 "D" words, the link
// 115200 baud 8N1 with no trace, as `talmo-host watch D100:16` runs it.
#include "comm_loop.h"
#include "good_reply.h"
#include "linked_driver.h"

#include <Talmo_Vudivoru.h>

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace {

using talmo::host::CommLoop;
using talmo::host::IoStatus;

// Answers each request with `reply` at once; nothing is ever waiting before a
// request.
class AnsweringLink : public talmo::host::Transport {
public:
    explicit AnsweringLink(QByteArray reply) : reply_(std::move(reply)) {}
    bool open(QString*) override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    IoStatus write(const QByteArray&, int) override {
        due_ = true;
        return IoStatus::Ok;
    }
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override {
        if (!due_) {
            QThread::msleep(static_cast<unsigned long>(std::max(timeoutMs, 0)));
            return IoStatus::TimedOut;
        }
        due_ = false;
        out += reply_.left(maxBytes);
        return IoStatus::Ok;
    }
    int discardInput() override { return 0; }
    QString errorText() const override { return {}; }

private:
    QByteArray reply_;
    bool open_ = false;
    bool due_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long n = argc == 2 ? std::strtol(argv[1], nullptr, 10) : -1;
    if (n < 1) {
        std::fprintf(stderr, "usage: %s N\n", argv[0]);
        return 2;
    }
    const talmo::host::DriverApi api = talmo::bench::linkedDriver();

    static ComInfo info{};
    info.maxFrameWords = 32;
    info.stationNo = 1;
    info.retryLimit = 2;
    info.writeMode = TalmoWriteModeToPlc;
    SetComInfo(&info);
    ComReadItem item{};
    item.regType = QStringLiteral("D");
    item.address = 100;
    item.count = 16;
    QList<ComReadItem> items{item};
    ReCreatReadVarList(items);
    // The reply the link gives: the good one to the block's frame.
    ComFrame* first = ComCommunication();
    if (first == nullptr) {
        std::fprintf(stderr, "%s: the driver made no frame\n", argv[0]);
        return 1;
    }
    const QByteArray reply = talmo::bench::goodReplyTo(*first);
    DataCom(const_cast<QByteArray*>(&reply));

    talmo::host::LoopSettings ls;
    ls.serial.baud = 115200;
    ls.readBlocks = 1;
    CommLoop loop(
        api, &info, ls, [&reply] { return std::make_unique<AnsweringLink>(reply); },
        std::make_shared<talmo::host::SteadyClock>(), [](const QString&) {}, [](const QString&) {});
    QString error;
    if (!loop.start(&error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], qPrintable(error));
        return 1;
    }
    while (loop.stats().good.load() < n) {
        QThread::msleep(1);
    }
    loop.stop();
    const long long frames = loop.stats().frames.load();
    const long long good = loop.stats().good.load();
    std::printf("%lld exchanges, %lld good\n", frames, good);
    SetComInfo(nullptr);
    return good == frames ? 0 : 1;
}
