// Fuzz target: any byte string as the reply to a frame of any kind, register
// type, address, count and station mode.
//
// The input first describes one variable (queued as a cyclic read, a one-time
// read or a write), the ComInfo words and a fill pattern for the register
// image, then a run of replies: empty, raw bytes, or well-formed replies with
// data characters from the input, some of them mutated, and late replies: a
// well-formed reply to the last frame given up on, handed over as the reply to
// the frame after it (the retry of the same request, or the next block). Before
// a reply the input may set one of the driver's own ComInfo words (failCount,
// jobFrames, jobFramesDone, readCycleDone) or retryLimit to INT_MIN, -1, 0, 1
// or INT_MAX. Stations are any 32-bit value, in both station modes.
//
// After every DataCom:
//   * the result is exactly the one the reply and the words call for: 1 for a
//     good reply, 0 when a failed one is retried (failCount + 1 at most
//     retryLimit, negatives as 0), else the status number of the failure, and
//     failCount has moved accordingly;
//   * a failed reply, or the acknowledgement of a write, changes nothing in
//     the image or the station cache;
//   * a good read reply changes only the elements of the frame's own block,
//     in the areas (single station) or in the station cache (multi-station),
//     never both, and no other area;
//   * a retried frame is offered again byte for byte.
// Every frame carries its variable's station in its station digits; in
// multi-station mode a variable for a station outside 0..255 gets no frame at
// all, and no frame there names such a station.
#include "fuzz/frame_checks.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/image_checks.h"

#include "core/reg_type.h"
#include "driver/driver.h"
#include "image/register_image.h"

#include <cstdint>
#include <optional>

using talmo::RegisterImage;
using talmo::RegType;
using namespace talmo::fuzz;

namespace {

// The elements a good read reply to `frame` may change, in storage units:
// bytes of eight bits for the bit group, words, or 32-bit counters.
struct Block {
    bool any = false;
    RegType type = RegType::X;
    int64_t first = 0;
    int64_t last = -1;
    int32_t station = 0;
    // Station cache keys: bit group a multiple of 8 from cacheFirst on; words
    // by word; "32CV" by 16-bit unit.
    int64_t cacheFirst = 0;
    int64_t cacheLast = -1;
};

Block blockOf(const ComFrame& frame) {
    Block b;
    std::optional<RegType> type = talmo::regTypeFromText(frame.var.regType);
    if (!type && frame.var.regType == QLatin1String("D_bit")) {
        type = RegType::D; // bits of D words are read as D words
    }
    const int64_t a = frame.var.address;
    const int64_t len = frame.dataLength;
    if (!type || a < 0 || frame.var.direction != 0) {
        return b;
    }
    b.any = true;
    b.type = *type;
    b.station = frame.var.station;
    switch (talmo::infoOf(*type).group) {
    case talmo::RegGroup::Bit:
        b.first = a / 8;
        b.last = a / 8 + len / 2 - 1;
        b.cacheFirst = 8 * (a / 8);
        b.cacheLast = b.cacheFirst + 8 * (len / 2) - 1;
        break;
    case talmo::RegGroup::Word:
        b.first = a;
        b.last = a + len / 4 - 1;
        b.cacheFirst = a;
        b.cacheLast = a + len / 4 - 1;
        break;
    case talmo::RegGroup::DWord:
        b.first = a;
        b.last = a + len / 8 - 1;
        b.cacheFirst = 2 * a;
        b.cacheLast = 2 * a + len / 4 - 1;
        break;
    }
    return b;
}

TALMO_FUZZ_NO_COVERAGE bool inBlock(const Block& b, RegType t, int64_t i) {
    return b.any && b.type == t && i >= b.first && i <= b.last;
}

TALMO_FUZZ_NO_COVERAGE bool cacheKeyInBlock(const Block& b, const talmo::StationCacheEntry& e) {
    if (!b.any || e.station != b.station ||
        e.regType != QLatin1String(talmo::infoOf(b.type).text) || e.index < b.cacheFirst ||
        e.index > b.cacheLast) {
        return false;
    }
    return !talmo::isBitGroup(b.type) || (e.index - b.cacheFirst) % 8 == 0;
}

// Every change between `before` and `after` must lie in `allowed` (areas when
// inAreas, station cache otherwise); the other store must not change at all.
TALMO_FUZZ_NO_COVERAGE void checkChanges(const RegisterImage& before, const RegisterImage& after,
                                         const Block& allowed, bool areasMayChange,
                                         bool cacheMayChange) {
    for (const talmo::RegTypeInfo& info : talmo::kRegTypes) {
        for (int32_t i = 0; i < unitsInArea(info.type); ++i) {
            if (unitAt(before, info.type, i) != unitAt(after, info.type, i)) {
                TALMO_FUZZ_CHECK(areasMayChange && inBlock(allowed, info.type, i),
                                 "area %s unit %d changed from %u to %u outside the block",
                                 info.text, i, unitAt(before, info.type, i),
                                 unitAt(after, info.type, i));
            }
        }
    }
    const auto& was = before.stationCache().entries();
    const auto& now = after.stationCache().entries();
    TALMO_FUZZ_CHECK(now.size() >= was.size(), "station cache lost entries");
    for (size_t k = 0; k < now.size(); ++k) {
        const talmo::StationCacheEntry& e = now[k];
        if (k < was.size()) {
            const talmo::StationCacheEntry& old = was[k];
            TALMO_FUZZ_CHECK(old.station == e.station && old.regType == e.regType &&
                                 old.index == e.index,
                             "station cache entry %zu changed its key", k);
            if (old.value == e.value) {
                continue;
            }
        }
        TALMO_FUZZ_CHECK(cacheMayChange && cacheKeyInBlock(allowed, e),
                         "station cache entry (%d, %s, %d) %s outside the block", e.station,
                         qPrintable(e.regType), e.index, k < was.size() ? "changed" : "added");
    }
}

// Fills every area with a pattern of the seed, so that a change is seen.
TALMO_FUZZ_NO_COVERAGE void fillImage(RegisterImage& img, uint8_t seed) {
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (const talmo::RegTypeInfo& info : talmo::kRegTypes) {
        for (int32_t i = 0; i < unitsInArea(info.type); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            switch (info.group) {
            case talmo::RegGroup::Bit:
                img.setBitByte(info.type, i, static_cast<uint8_t>(x));
                break;
            case talmo::RegGroup::Word:
                img.setWord(info.type, i, static_cast<uint16_t>(x));
                break;
            case talmo::RegGroup::DWord:
                img.setDword(i, x);
                break;
            }
        }
    }
}

int clampedLength(const ComFrame& frame) {
    const int expected = frame.replyLength;
    return expected < 0 ? 0 : (expected > 2000 ? 2000 : expected);
}

// The reply of kind `kind` to `frame`. `givenUp` is the last frame whose reply
// failed, if any: the late reply is a good reply to that one.
QByteArray makeReply(FuzzInput& in, unsigned kind, const ComFrame& frame,
                     const std::optional<ComFrame>& givenUp) {
    const int clamped = clampedLength(frame);
    switch (kind) {
    case 0:
        return QByteArray();
    case 1:
        return in.bytes(600);
    case 3: { // late: the reply meant for the frame given up on
        const int length = clampedLength(givenUp ? *givenUp : frame);
        return soundReply(length, in.bytes(length));
    }
    case 5: { // well-formed, but of another length
        const int delta = static_cast<int>(in.u8() % 9) - 4;
        return soundReply(clamped + (delta == 0 ? 1 : delta), in.bytes(clamped));
    }
    case 6: { // one byte changed
        QByteArray r = soundReply(clamped, in.bytes(clamped));
        if (!r.isEmpty()) {
            const int at = static_cast<int>(in.below(static_cast<uint32_t>(r.size())));
            r[at] = static_cast<char>(r.at(at) ^ (in.u8() | 1));
        }
        return r;
    }
    case 7: { // checksum digits in lower case
        QByteArray r = soundReply(clamped, in.bytes(clamped), 'F');
        if (r.size() >= 2) {
            r[r.size() - 1] = static_cast<char>(QChar::toLower(uint(r.at(r.size() - 1))));
            r[r.size() - 2] = static_cast<char>(QChar::toLower(uint(r.at(r.size() - 2))));
        }
        return r;
    }
    default: // well-formed, data characters from the input
        return soundReply(clamped, in.bytes(clamped));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);

    ComInfo info{};
    info.maxFrameWords = in.edgy();
    info.retryLimit = in.flag() ? in.edgy() : static_cast<int32_t>(in.u8() % 4);
    info.multiStation = in.u8() % 3 == 0 ? 1 : 0;
    info.stationNo = in.edgy();
    info.writeMode = 2;

    Talmo_Vudivoru driver;
    driver.SetComInfo(&info);

    ComVar var{};
    const uint8_t entry = in.u8() % 3; // 0 cyclic read, 1 once-read, 2 write
    var.id1 = in.flag() ? static_cast<int32_t>(in.u8() % 14) - 1 : in.edgy();
    var.id2 = in.edgy();
    var.direction = entry == 2 ? 1 : 0;
    if (in.u8() < 16) {
        var.direction = in.edgy();
    }
    var.regType = regTypeText(in);
    var.address = in.edgy();
    var.count = in.edgy();
    var.station = in.edgy();
    var.data = in.bytes(64);

    const uint8_t seed = in.u8();
    const int cacheSeeds = in.u8() % 8;
    driver.withImage([&](RegisterImage& img) {
        fillImage(img, seed);
        for (int k = 0; k < cacheSeeds; ++k) {
            const auto t = static_cast<RegType>(in.u8() % talmo::kRegTypeCount);
            const int32_t station = in.flag() ? var.station : in.edgy();
            int32_t index = static_cast<int32_t>(in.u16() % 0x2400);
            if (talmo::isBitGroup(t)) {
                index -= index % 8;
            }
            const int32_t limit =
                talmo::isBitGroup(t) ? talmo::infoOf(t).elements : talmo::unitsOf(t);
            if (index < limit) {
                const size_t pos = img.stationCache().FindCacheEntry(station, t, index);
                img.stationCache().at(pos).value = in.bytes(3);
            }
        }
    });

    switch (entry) {
    case 0:
        driver.AddListReadVar(var);
        break;
    case 1:
        driver.AddListOnceReadVar(var);
        break;
    default:
        driver.AddListWriteVar(var);
        break;
    }

    const bool multi = info.multiStation != 0;
    QByteArray lastRetried;          // the request of a frame whose reply was retried
    std::optional<ComFrame> givenUp; // the last frame whose reply failed
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        ComFrame* pending = driver.ComCommunication();
        if (multi && !talmo::isLinkStation(var.station)) {
            TALMO_FUZZ_CHECK(pending == nullptr, "a frame for station %d in multi-station mode",
                             var.station);
        }
        if (pending == nullptr) {
            break;
        }
        const ComFrame frame = *pending; // DataCom may free the original
        const char* fault = frameFault(frame);
        TALMO_FUZZ_CHECK(fault == nullptr, "%s (%s)", fault, frame.request.toHex().constData());
        TALMO_FUZZ_CHECK(!multi || talmo::isLinkStation(frame.var.station),
                         "a multi-station frame for station %d", frame.var.station);
        if (!lastRetried.isEmpty()) {
            TALMO_FUZZ_CHECK(frame.request == lastRetried,
                             "a retried frame was not resent as it was");
        }

        RegisterImage before;
        driver.withImage([&](RegisterImage& img) { before = img; });
        // Kinds 0 to 7; from 0xF0 on a driver word is set first.
        const uint8_t kind = in.u8();
        if (kind >= 0xF0) {
            pokeDriverWord(in, info);
        }
        const QByteArray replyBytes = makeReply(in, kind % 8, frame, givenUp);
        const ExactBuffer buffer(replyBytes);
        const QByteArray reply = buffer.view();
        const RetryWords words = retryWordsOf(info);
        const int r = driver.DataCom(reply);

        TALMO_FUZZ_CHECK(isDataComResult(r), "DataCom returned %d", r);
        const std::string wrong = dataComFault(frame, replyBytes, words, r, &info.failCount);
        TALMO_FUZZ_CHECK(wrong.empty(), "%s", wrong.c_str());
        if (r != 1) {
            givenUp = frame;
        }
        lastRetried = r == 0 ? frame.request : QByteArray();

        const bool decoded = r == 1 && frame.var.direction == 0;
        driver.withImage([&](RegisterImage& img) {
            checkChanges(before, img, decoded ? blockOf(frame) : Block{}, decoded && !multi,
                         decoded && multi);
        });
    }
    return 0;
}
