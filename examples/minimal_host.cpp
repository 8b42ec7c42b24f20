// minimal_host: the smallest complete host of the Talmo_Vudivoru driver.
//
// It opens a serial port (8 data bits, no parity, 1 stop bit), binds a ComInfo
// record, registers its FinishCallBack, sets up one screen (D100:4, M0:8,
// D200) with ReCreatReadVarList, and runs the communication loop until every
// block of the screen has been read once. It prints the values, writes
// D200 = 4321 through SetRegisterData and waits for the write's
// FinishCallBack. docs/writing-a-host.md explains each step of the loop.
//
// Usage: minimal_host PORT [BAUD]   (BAUD defaults to 9600)
// Exit status: 0 done; 1 a block or the write was abandoned; 2 bad usage or
// the port cannot be opened.
//
// Everything runs on one thread here, which is then the communication
// thread. In an HMI the display thread would call GetRegisterData and
// SetRegisterData while this loop runs on a thread of its own.
#include <Talmo_Vudivoru.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// ---- timing, from the line settings -------------------------------------------

// 8N1: start bit, 8 data bits, stop bit. Add one for a parity bit, one for a
// second stop bit.
constexpr int kBitsPerCharacter = 10;
// Added to every reply time-out: the PLC's turnaround and the latency of USB
// adapters, which hand received bytes on in chunks.
constexpr int kReplyMarginMs = 100;
// The gap timer never goes below this: USB adapters deliver bytes in bursts
// up to 16 ms apart.
constexpr int kMinCharGapMs = 50;
// How far late replies may raise the reply time-out, and how long a quiet
// line may be asked for at most.
constexpr int kMaxRaiseMs = 2000;
constexpr int kMaxQuietMs = 5000;

struct LinkTiming {
    int baud = 9600;

    // Wire time of `characters` characters in whole milliseconds, rounded up.
    int wireMs(int characters) const {
        const long long bits = static_cast<long long>(characters) * kBitsPerCharacter;
        return static_cast<int>((bits * 1000 + baud - 1) / baud);
    }
    // Request and reply on the wire, plus the margin; counted from the moment
    // the request is handed to the port, which may still be sending it.
    int replyTimeoutMs(int requestLength, int replyLength) const {
        return wireMs(requestLength + replyLength) + kReplyMarginMs;
    }
    // The longest silence inside one reply once it has begun: ten character
    // times, at least kMinCharGapMs.
    int charGapMs() const { return std::max(kMinCharGapMs, wireMs(10)); }
};

// ---- the port -----------------------------------------------------------------

// What the port has, or what arrives within waitMs; empty when nothing does.
QByteArray readSome(QSerialPort& port, qint64 maxBytes, int waitMs) {
    if (port.bytesAvailable() == 0 && !port.waitForReadyRead(std::max(waitMs, 0))) {
        return {};
    }
    return port.read(maxBytes);
}

// Drops what is waiting: it answers nothing the next request asks. Returns
// how many bytes that was.
int dropStaleInput(QSerialPort& port) {
    int dropped = 0;
    for (QByteArray b = readSome(port, 4096, 0); !b.isEmpty(); b = readSome(port, 4096, 0)) {
        dropped += static_cast<int>(b.size());
    }
    return dropped;
}

// Waits until the line has been silent for quietMs, dropping what arrives
// (after a few restarts it gives up, so a chattering line cannot hold the
// loop). Returns the bytes dropped; *firstMs is when the first came.
int waitForQuietLine(QSerialPort& port, int quietMs, const QElapsedTimer& clock, qint64* firstMs) {
    int dropped = 0;
    for (int restarts = 0; restarts < 8; ++restarts) {
        const QByteArray noise = readSome(port, 4096, quietMs);
        if (noise.isEmpty()) {
            break;
        }
        if (dropped == 0) {
            *firstMs = clock.elapsed();
        }
        dropped += static_cast<int>(noise.size());
    }
    return dropped;
}

// Collects up to `length` reply bytes until timeoutMs has passed, or, once the
// reply has begun, until the line is silent for gapMs: a short reply (a
// 10-byte NAK in place of a long read) ends after the gap, not the time-out.
QByteArray collectReply(QSerialPort& port, int length, int timeoutMs, int gapMs,
                        const QElapsedTimer& clock, qint64* firstByteMs) {
    QByteArray reply;
    const qint64 deadline = clock.elapsed() + timeoutMs;
    while (reply.size() < length) {
        qint64 wait = deadline - clock.elapsed();
        if (!reply.isEmpty()) {
            wait = std::min<qint64>(wait, gapMs);
        }
        const QByteArray got =
            wait > 0 ? readSome(port, length - reply.size(), static_cast<int>(wait)) : QByteArray();
        if (got.isEmpty()) {
            break;
        }
        if (reply.isEmpty()) {
            *firstByteMs = clock.elapsed();
        }
        reply += got;
    }
    return reply;
}

// ---- the communication loop ---------------------------------------------------

constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
// The PLC (and talmo-plcsim) repeats the request's station and command in
// reply characters 1 to 4. Set false for a PLC that does not.
constexpr bool kPlcEchoes = true;

// Result of one turn of the loop when the driver had nothing to send.
constexpr int kIdle = -1;

std::atomic<int> g_writeResult{0}; // FinishCallBack of the write: 1 good, 2 abandoned
constexpr int kWriteAddress = 200; // D200

// FinishCallBack: the communication thread, inside ComCommunication or
// DataCom, with no driver lock held. It may call any export (queueing the
// next write is fine); ComCommunication and DataCom would do nothing here.
void onFinished(int /*hostTag*/, int id1, int id2, int result) {
    // SetRegisterData's writes carry id1 0 and id2 their start address.
    if (id1 == 0 && id2 == kWriteAddress) {
        g_writeResult.store(result);
    }
}

const char* failureText(int status) {
    if (status >= TalmoWrongLengthBase) {
        return "wrong reply length";
    }
    if (status >= TalmoNoReplyBase) {
        return "no reply";
    }
    return "bad reply";
}

class Loop {
public:
    Loop(QSerialPort& port, ComInfo& info, LinkTiming timing)
        : port_(port), info_(info), timing_(timing) {
        clock_.start();
    }

    // One exchange: the next frame out, its reply judged by DataCom. Returns
    // DataCom's result, or kIdle. *var receives the frame's variable.
    int exchangeOne(ComVar* var) {
        // After five writes in a row the cycle has one empty turn: only a
        // second null in a row means there is nothing to send.
        ComFrame* frame = ComCommunication();
        if (frame == nullptr) {
            frame = ComCommunication();
        }
        if (frame == nullptr) {
            QThread::msleep(20); // idle; an HMI would wait for a queued write instead
            return kIdle;
        }
        // DataCom frees the frame: keep copies of what is needed after it.
        const QByteArray request = frame->request;
        const int replyLength = frame->replyLength;
        *var = frame->var;
        const int baseTimeoutMs = timing_.replyTimeoutMs(frame->requestLength, replyLength);
        const int gapMs = timing_.charGapMs();

        // After a reply given up on, what is still on its way answers that
        // frame: wait for a quiet line and count what came as a late reply.
        if (gaveUp_) {
            qint64 firstMs = 0;
            const int quietMs = std::min(kMaxQuietMs, std::max(gapMs, 2 * turnaroundMs_));
            if (waitForQuietLine(port_, quietMs, clock_, &firstMs) > 0) {
                ++lateReplies;
                // The time-out that would have taken it whole.
                const qint64 needed =
                    firstMs - lastSentMs_ + lastReplyWireMs_ + gapMs - lastBaseTimeoutMs_;
                raiseMs_ = std::max(raiseMs_,
                                    static_cast<int>(std::clamp<qint64>(needed, 0, kMaxRaiseMs)));
            }
        }
        strayBytes += dropStaleInput(port_);

        port_.write(request);
        port_.waitForBytesWritten(timing_.wireMs(static_cast<int>(request.size())) +
                                  kReplyMarginMs);
        const qint64 sentMs = clock_.elapsed();
        qint64 firstByteMs = -1;
        QByteArray reply =
            collectReply(port_, replyLength, baseTimeoutMs + raiseMs_, gapMs, clock_, &firstByteMs);
        ++frames;

        // A reply whose echo names another request answers that one.
        if (kPlcEchoes && reply.size() == replyLength && reply.at(0) == kAck &&
            reply.mid(1, 4) != request.mid(1, 4)) {
            ++echoMismatches;
            reply[0] = kNak;
        }

        const int result = DataCom(&reply);
        gaveUp_ = result != TalmoGood;
        lastSentMs_ = sentMs;
        lastBaseTimeoutMs_ = baseTimeoutMs;
        lastReplyWireMs_ = timing_.wireMs(replyLength);
        if (result == TalmoGood) {
            // Retries count per request: the host owns failCount.
            info_.failCount = 0;
            if (firstByteMs >= sentMs) {
                turnaroundMs_ = std::max(turnaroundMs_, static_cast<int>(firstByteMs - sentMs));
            }
        } else if (result == TalmoRetry) {
            ++retried;
        } else {
            ++abandoned;
            std::printf("%s block %s%d (count %d): abandoned, %s (status %d)\n",
                        var->direction == 1 ? "write" : "read", qPrintable(var->regType),
                        var->address, var->count, failureText(result), result);
        }
        return result;
    }

    int frames = 0;
    int retried = 0;
    int abandoned = 0;
    int lateReplies = 0;
    int strayBytes = 0;
    int echoMismatches = 0;

private:
    QSerialPort& port_;
    ComInfo& info_;
    LinkTiming timing_;
    QElapsedTimer clock_;
    bool gaveUp_ = false;
    int raiseMs_ = 0;      // added to every reply time-out by late replies
    int turnaroundMs_ = 0; // longest first-byte delay of good replies
    qint64 lastSentMs_ = 0;
    int lastBaseTimeoutMs_ = 0;
    int lastReplyWireMs_ = 0;
};

// ---- the screen ---------------------------------------------------------------

struct Item {
    const char* type;
    const char* address; // as written on the panel
    int count;           // elements: bits, or words
};
constexpr Item kScreen[] = {{"D", "100", 4}, {"M", "0", 8}, {"D", "200", 1}};

void printScreen(int station) {
    for (const Item& item : kScreen) {
        const QString type = QString::fromLatin1(item.type);
        const int address = AddrStringToInt(type, QString::fromLatin1(item.address));
        QByteArray data;
        GetRegisterData(type, address, station, data, item.count);
        const bool bits = type == QLatin1String("M");
        for (int i = 0; i < item.count; ++i) {
            const int value = bits ? static_cast<unsigned char>(data.at(i))
                                   : static_cast<unsigned char>(data.at(2 * i)) |
                                         (static_cast<unsigned char>(data.at(2 * i + 1)) << 8);
            std::printf("%s%d = %d\n", item.type, address + i, value);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::printf("usage: minimal_host PORT [BAUD]\n"
                    "Reads D100:4, M0:8 and D200 on PORT (8N1, BAUD default "
                    "9600), prints them, writes D200=4321.\n"
                    "Exit status: 0 done; 1 a block or the write was abandoned; 2 bad usage or "
                    "the port cannot be opened.\n");
        return 0;
    }
    bool baudOk = true;
    const int baud = args.size() > 2 ? args.at(2).toInt(&baudOk) : 9600;
    if (args.size() < 2 || args.size() > 3 || !baudOk || baud <= 0) {
        std::fprintf(stderr, "usage: minimal_host PORT [BAUD]\n");
        return 2;
    }

    QSerialPort port(args.at(1));
    if (!port.open(QIODevice::ReadWrite) || !port.setBaudRate(baud) ||
        !port.setDataBits(QSerialPort::Data8) || !port.setParity(QSerialPort::NoParity) ||
        !port.setStopBits(QSerialPort::OneStop) ||
        !port.setFlowControl(QSerialPort::NoFlowControl)) {
        std::fprintf(stderr, "minimal_host: %s: %s\n", qPrintable(args.at(1)),
                     qPrintable(port.errorString()));
        return 2;
    }
    const LinkTiming timing{baud};
    // The arithmetic of docs/writing-a-host.md, for the line in use: a read
    // of 32 words is a 14-byte request and a 10 + 4 x 32 byte reply.
    std::printf("%d baud 8N1: a character takes %.4f ms, the gap timer %d ms; a read of 32 words "
                "waits %d ms for its reply\n",
                baud, kBitsPerCharacter * 1000.0 / baud, timing.charGapMs(),
                timing.replyTimeoutMs(14, 10 + 4 * 32));

    // The record lives as long as it is bound.
    static ComInfo info{};
    info.maxFrameWords = 32;
    info.stationNo = 1;
    info.retryLimit = 2; // three tries per request
    info.writeMode = TalmoWriteModeToPlc;
    SetComInfo(&info);
    RegistCallBackFuncIntf(&onFinished, nullptr);

    QList<ComReadItem> items;
    for (const Item& item : kScreen) {
        ComReadItem r{};
        r.regType = QString::fromLatin1(item.type);
        r.address = AddrStringToInt(r.regType, QString::fromLatin1(item.address));
        r.count = item.count;
        items.append(r);
    }
    const int blocks = ReCreatReadVarList(items);

    Loop loop(port, info, timing);
    ComVar var;
    // Every block once: each read job that ends (good or abandoned) is one.
    for (int settled = 0; settled < blocks;) {
        const int result = loop.exchangeOne(&var);
        if (result != TalmoRetry && result != kIdle && var.direction == 0) {
            ++settled;
        }
    }
    const bool readsOk = loop.abandoned == 0;
    if (readsOk) {
        printScreen(info.stationNo);
    }

    int exitCode = readsOk ? 0 : 1;
    if (readsOk) {
        const QByteArray value("\xE1\x10", 2); // 4321, low byte first
        SetRegisterData(QStringLiteral("D"), kWriteAddress, info.stationNo, value, 1);
        while (g_writeResult.load() == 0) {
            loop.exchangeOne(&var);
        }
        const bool written = g_writeResult.load() == TalmoFinishGood;
        std::printf("write D%d = 4321: %s\n", kWriteAddress, written ? "done" : "failed");
        exitCode = written ? 0 : 1;
    }
    std::printf("frames %d, retried %d, abandoned %d, late replies %d, stray bytes %d, "
                "echo mismatches %d\n",
                loop.frames, loop.retried, loop.abandoned, loop.lateReplies, loop.strayBytes,
                loop.echoMismatches);
    SetComInfo(nullptr);
    return exitCode;
}
