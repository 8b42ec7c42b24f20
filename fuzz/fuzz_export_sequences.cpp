// Fuzz target: sequences of driver calls with arbitrary arguments and
// arbitrary ComInfo words (maxFrameWords, retryLimit, multiStation, writeMode
// and the rest, at and beyond their ranges), the replies coming from the
// in-process PLC model (sometimes damaged) or straight from the input.
//
// Checked after every call:
//   * every frame handed out has requestLength equal to the size of its
//     request, STX ... ETX with a correct checksum, and replyLength equal to
//     10 + dataLength;
//   * DataCom returns 0, 1 or a status number of the table;
//   * the write and once-read lists never hold more than 1024 entries;
//   * FinishCallBack reports only the results 1 and 2;
//   * a host read never delivers more than the largest area holds;
// and, through AddressSanitizer, that nothing reads or writes outside an area.
#include "fuzz/frame_checks.h"
#include "fuzz/fuzz_input.h"

#include "driver/driver.h"
#include "plc_model.h"

#include <QList>

#include <cstdint>
#include <memory>

using namespace talmo::fuzz;

namespace {

constexpr int kListLimit = 1024;
// The most bytes one host read can deliver: 9000 "D" words.
constexpr int kLargestRead = 2 * 9000;

int callbackFaults = 0;
bool unloading = false;

void onFinish(int /*hostTag*/, int /*id1*/, int /*id2*/, int result) {
    if ((result != 1 && result != 2) || unloading) {
        ++callbackFaults;
    }
}

ComVar makeVar(FuzzInput& in, int direction) {
    ComVar var{};
    var.id1 = in.flag() ? static_cast<int32_t>(in.u8() % 14) - 1 : in.edgy();
    var.id2 = in.flag() ? static_cast<int32_t>(in.u8() % 4) : in.edgy();
    var.direction = in.u8() < 16 ? in.edgy() : direction;
    var.regType = regTypeText(in);
    var.address = in.edgy();
    var.count = in.edgy();
    var.station = in.flag() ? 1 : in.edgy();
    var.data = in.bytes(300);
    return var;
}

QList<ComReadItem> makeItems(FuzzInput& in) {
    QList<ComReadItem> items;
    const int n = in.u8() % 9;
    for (int i = 0; i < n; ++i) {
        ComReadItem item;
        item.regType = regTypeText(in);
        item.address = in.edgy();
        item.count = in.edgy();
        item.auxText = in.text(2);
        items.append(item);
    }
    return items;
}

// The model's answer, or damage done to it, or bytes from the input.
QByteArray replyTo(FuzzInput& in, talmo::sim::PlcModel& plc, const ComFrame& frame) {
    QByteArray reply = plc.handleRequest(frame.request);
    switch (in.u8() % 10) {
    case 0:
        return QByteArray();
    case 1:
        return in.bytes(600);
    case 2:
        if (!reply.isEmpty()) {
            reply.chop(1 + static_cast<int>(in.below(static_cast<uint32_t>(reply.size()))));
        }
        return reply;
    case 3:
        reply.append(in.bytes(8));
        return reply;
    case 4:
        if (!reply.isEmpty()) {
            const int at = static_cast<int>(in.below(static_cast<uint32_t>(reply.size())));
            reply[at] = static_cast<char>(in.u8());
        }
        return reply;
    default:
        return reply;
    }
}

void exchange(FuzzInput& in, Talmo_Vudivoru& driver, talmo::sim::PlcModel& plc) {
    ComFrame* pending = driver.ComCommunication();
    if (pending == nullptr) {
        return;
    }
    const ComFrame frame = *pending;
    const char* fault = frameFault(frame);
    TALMO_FUZZ_CHECK(fault == nullptr, "%s: %s", fault, frame.request.toHex().constData());
    const ExactBuffer reply(replyTo(in, plc, frame));
    const int r = driver.DataCom(reply.view());
    TALMO_FUZZ_CHECK(isDataComResult(r), "DataCom returned %d", r);
}

void setWord(FuzzInput& in, ComInfo& info) {
    const int32_t v = in.edgy();
    switch (in.u8() % 8) {
    case 0:
        info.maxFrameWords = v;
        break;
    case 1:
        info.retryLimit = v;
        break;
    case 2:
        info.multiStation = v;
        break;
    case 3:
        info.writeMode = v;
        break;
    case 4:
        info.stationNo = v;
        break;
    case 5:
        info.varDefault1 = v;
        break;
    case 6:
        info.varDefault2 = v;
        break;
    default:
        info.hostTag = v;
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    callbackFaults = 0;
    unloading = false;

    ComInfo info{};
    info.maxFrameWords = 16;
    info.stationNo = 1;
    info.retryLimit = 2;
    info.writeMode = 2;
    talmo::sim::PlcModel plc({1, 2});
    auto owned = std::make_unique<Talmo_Vudivoru>();
    Talmo_Vudivoru& driver = *owned;
    driver.SetComInfo(&info);
    driver.RegistCallBackFuncIntf(onFinish, nullptr);

    for (int op = 0; op < 256 && !in.empty(); ++op) {
        switch (in.u8() % 11) {
        case 0:
            setWord(in, info);
            break;
        case 1:
            driver.SetComInfo(in.u8() < 16 ? nullptr : &info);
            break;
        case 2:
            driver.AddListReadVar(makeVar(in, 0));
            break;
        case 3: {
            const ComVar var = makeVar(in, 1);
            const int copies = in.flag() ? 1 : 1 + static_cast<int>(in.u16() % 1100);
            for (int i = 0; i < copies; ++i) {
                driver.AddListWriteVar(var);
            }
            break;
        }
        case 4: {
            ComVar var = makeVar(in, 0);
            driver.AddListOnceReadVar(var);
            break;
        }
        case 5: {
            const QList<ComReadItem> items = makeItems(in);
            driver.ReCreatReadVarList(items);
            break;
        }
        case 6: {
            const QString type = regTypeText(in);
            const int address = in.edgy();
            const int station = in.edgy();
            QByteArray out = in.bytes(16);
            const int before = static_cast<int>(out.size());
            driver.GetRegisterData(type, address, station, out, in.edgy());
            TALMO_FUZZ_CHECK(out.size() <= (before > kLargestRead ? before : kLargestRead),
                             "a host read delivered %d bytes", static_cast<int>(out.size()));
            break;
        }
        case 7: {
            const QString type = regTypeText(in);
            const int address = in.edgy();
            const int station = in.edgy();
            const QByteArray values = in.bytes(300);
            driver.SetRegisterData(type, address, station, values, in.edgy());
            break;
        }
        case 8:
            driver.RegistCallBackFuncIntf(in.u8() < 32 ? nullptr : onFinish, nullptr);
            break;
        case 9:
            if (driver.pendingFrames() == 0) {
                const ExactBuffer reply(in.bytes(64));
                TALMO_FUZZ_CHECK(driver.DataCom(reply.view()) == 0,
                                 "DataCom without a pending frame did something");
            }
            break;
        default: {
            const int rounds = 1 + in.u8() % 32;
            for (int i = 0; i < rounds; ++i) {
                exchange(in, driver, plc);
            }
            break;
        }
        }
        TALMO_FUZZ_CHECK(driver.writeListSize() <= kListLimit, "write list holds %d",
                         driver.writeListSize());
        TALMO_FUZZ_CHECK(driver.onceReadListSize() <= kListLimit, "once-read list holds %d",
                         driver.onceReadListSize());
        TALMO_FUZZ_CHECK(callbackFaults == 0, "FinishCallBack got a result other than 1 and 2");
    }
    // Unloading with work pending: no callback.
    driver.RegistCallBackFuncIntf(onFinish, nullptr);
    unloading = true;
    owned.reset();
    TALMO_FUZZ_CHECK(callbackFaults == 0, "FinishCallBack called while the driver was destroyed");
    return 0;
}
