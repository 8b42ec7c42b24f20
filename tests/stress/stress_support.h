// Shared parts of the stress and soak tests: the in-process PLC link with
// faults, generation stamps and the host's guard against late replies, the
// ledger that accounts for every queued write and one-time read, and heap
// measurement.
#ifndef TALMO_TESTS_STRESS_STRESS_SUPPORT_H
#define TALMO_TESTS_STRESS_STRESS_SUPPORT_H

#include "Talmo_Vudivoru.h"
#include "faults.h"
#include "plc_model.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TALMO_STRESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TALMO_STRESS_SANITIZED 1
#endif

#if defined(TALMO_STRESS_SANITIZED)
// From the sanitizer runtime's allocator (declared here: gcc ships no
// sanitizer/allocator_interface.h).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace talmo::stress {

// Bytes the process has allocated and not freed. Under a sanitizer its own
// allocator answers; otherwise glibc's arena statistics.
inline long long heapInUse() {
#if defined(TALMO_STRESS_SANITIZED)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#else
    return -1; // unknown: the caller skips the comparison
#endif
}

// A whole number from the environment, or the default.
inline long long envNumber(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    return (end != nullptr && *end == '\0' && v > 0) ? v : fallback;
}

// Faults the link injected, and what the host's guard made of late replies.
struct FaultTally {
    long long replies = 0; // replies the PLC model produced
    long long drop = 0;
    long long corrupt = 0;
    long long shortReply = 0;
    long long longReply = 0;
    long long late = 0; // held past the host's time-out: the host hands over nothing
    long long lowerCase = 0;
    long long lostRequest = 0; // garbled on the way: the PLC stays silent
    long long silent = 0;      // the model itself gave no reply
    // Late replies, and replies behind a reply the host took from the line:
    long long guardDropped = 0; // came during the quiet line and were dropped
    long long stray = 0;        // reached the host while another frame was pending
    long long echoRejected = 0; // of those: echo of another request, handed over as bad
    long long wrongFrame = 0;   // of those: handed over as they are, for another request

    long long total() const {
        return drop + corrupt + shortReply + longReply + late + lowerCase + lostRequest;
    }
    std::string describe() const;
};

inline std::string FaultTally::describe() const {
    return "drop=" + std::to_string(drop) + " corrupt=" + std::to_string(corrupt) +
           " short=" + std::to_string(shortReply) + " long=" + std::to_string(longReply) +
           " late=" + std::to_string(late) + " lower-case=" + std::to_string(lowerCase) +
           " lost-request=" + std::to_string(lostRequest) + " total=" + std::to_string(total()) +
           "; late replies dropped by the quiet line=" + std::to_string(guardDropped) +
           " stray=" + std::to_string(stray) + " (echo rejected=" + std::to_string(echoRejected) +
           ", wrong frame=" + std::to_string(wrongFrame) + ")";
}

// The host side of the line, beyond the reply faults.
struct LineOptions {
    // Share of late replies that outlast the host's quiet line, so that they
    // arrive while the next request is pending; the quiet line drops the rest.
    // 0: every late reply is dropped.
    double lateEscape = 0;
    // Requests garbled on the way: the PLC finds a bad checksum and stays
    // silent.
    double lostRequest = 0;
    uint64_t seed = 1;
};

// What the host hands to DataCom for one frame.
struct Delivery {
    QByteArray bytes;
    // The reply to another request, handed over as this frame's because its
    // echo matches (same station and command) and nothing tells them apart:
    // the driver may take it as good.
    bool wrongFrame = false;
};

// The host's echo check: reply characters 1 to 4 repeat the request's
// station and command.
inline bool echoes(const QByteArray& request, const QByteArray& reply) {
    return request.size() >= 5 && reply.size() >= 5 && reply.mid(1, 4) == request.mid(1, 4);
}

// A reply the driver judges bad whatever else it holds: NAK for ACK.
inline QByteArray asBadReply(QByteArray reply) {
    if (!reply.isEmpty() && reply.at(0) == talmo::sim::kAck) {
        reply[0] = talmo::sim::kNak;
    }
    return reply;
}

// The PLC at the far end of the link, in process, and the host's side of the
// line: the model answers each request and the injector damages some replies.
// Before a read request is answered, every element of the requested block is
// set to one generation number, a new one per read, so a host read that mixes
// two replies shows two numbers.
//
// The host guards against late replies as the driver's header asks: after a
// frame it gave up on (no good reply) it waits for a quiet line and drops
// what arrives meanwhile, and it hands a reply whose echo names another
// request to DataCom as a bad one. A late reply (held past the time-out) is
// dropped by the quiet line, unless it is one of the share lateEscape that
// outlasts it: that one arrives while the next request is pending and is
// read as its reply. The reply of that next request then comes behind it: if
// the driver took the stray reply, the host went on at once and the reply
// behind reaches the frame after; if not, the host's quiet line drops it.
// Used by the communication thread only.
class StressLink {
public:
    explicit StressLink(const talmo::sim::FaultOptions& faults, const LineOptions& line = {})
        : injector_(faults), line_(line), rng_(line.seed) {}

    talmo::sim::PlcModel& model() { return model_; }
    const FaultTally& tally() const { return tally_; }

    // What the host hands to DataCom for `frame` (empty bytes: nothing within
    // its time-out). Tell judged() what DataCom made of it.
    Delivery answer(const ComFrame& frame) {
        if (frame.var.direction == 0) {
            stamp(frame.var);
        }
        bool late = false;
        const QByteArray own = ownReply(frame, &late);
        tally_.late += late ? 1 : 0;
        Delivery d;
        if (!stray_.isEmpty()) {
            ++tally_.stray;
            if (!echoes(frame.request, stray_)) {
                ++tally_.echoRejected;
                d.bytes = asBadReply(stray_);
            } else {
                d.bytes = stray_;
                d.wrongFrame = strayRequest_ != frame.request;
                tally_.wrongFrame += d.wrongFrame ? 1 : 0;
            }
            stray_.clear();
            behind_ = own;
            behindRequest_ = frame.request;
            return d;
        }
        if (late) {
            if (!own.isEmpty() && draw(line_.lateEscape)) {
                stray_ = own;
                strayRequest_ = frame.request;
            } else {
                ++tally_.guardDropped;
            }
            return d;
        }
        d.bytes = own;
        return d;
    }

    // After DataCom judged the delivery: `taken` when it returned 1.
    void judged(bool taken) {
        if (behind_.isEmpty()) {
            return;
        }
        if (taken) {
            stray_ = behind_;
            strayRequest_ = behindRequest_;
        } else {
            ++tally_.guardDropped;
        }
        behind_.clear();
    }

private:
    // One draw per call whatever p, from 53 bits, the same on every platform.
    bool draw(double p) {
        return static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0) < p;
    }

    // The PLC's reply to `frame` as it comes down the line, faults applied;
    // `late` when it is held past the host's time-out.
    QByteArray ownReply(const ComFrame& frame, bool* late) {
        if (draw(line_.lostRequest)) {
            ++tally_.lostRequest;
            return QByteArray();
        }
        const QByteArray reply = model_.handleRequest(frame.request);
        if (reply.isEmpty()) {
            ++tally_.silent;
            return reply;
        }
        ++tally_.replies;
        const talmo::sim::FaultResult r = injector_.apply(reply);
        tally_.drop += r.dropped ? 1 : 0;
        tally_.corrupt += r.corrupted ? 1 : 0;
        tally_.shortReply += r.shortened ? 1 : 0;
        tally_.longReply += r.lengthened ? 1 : 0;
        tally_.lowerCase += r.lowerCased ? 1 : 0;
        *late = r.delayMs > 0 && !r.dropped;
        return r.bytes;
    }

    void stamp(const ComVar& var) {
        const talmo::sim::DeviceInfo* device = talmo::sim::findDevice(var.regType);
        if (device == nullptr || var.address < 0 || var.count <= 0) {
            return;
        }
        ++generation_;
        switch (device->kind) {
        case talmo::sim::DeviceKind::Bit: {
            const int first = talmo::sim::byteAddressOf(*device, var.address);
            for (int i = 0; i < var.count; ++i) {
                model_.setByte(var.station, first + i, static_cast<uint8_t>(generation_));
            }
            break;
        }
        case talmo::sim::DeviceKind::Word:
            for (int i = 0; i < var.count; ++i) {
                model_.setValue(var.station, *device, var.address + i, generation_ & 0xFFFFu);
            }
            break;
        case talmo::sim::DeviceKind::DWord:
            for (int i = 0; i < (var.count + 1) / 2; ++i) {
                model_.setValue(var.station, *device, var.address + i, generation_);
            }
            break;
        }
    }

    talmo::sim::PlcModel model_{{1, 2, 3}};
    talmo::sim::FaultInjector injector_;
    LineOptions line_;
    std::mt19937_64 rng_;
    FaultTally tally_;
    uint32_t generation_ = 0;
    QByteArray stray_; // a reply on the line for whatever frame comes next
    QByteArray strayRequest_;
    QByteArray behind_; // the reply behind a stray one handed over
    QByteArray behindRequest_;
};

// Every write and one-time read the test queues, by (id1, id2), and what
// became of it. Entries are registered before the driver sees the variable;
// the callback settles them on the communication thread. A job is pending
// from its registration to its callback. The ledger's lock is
// never held while calling the driver, so it takes no part in the driver's
// lock order.
class Ledger {
public:
    struct Entry {
        bool isWrite = true;
        QString regType;
        int address = 0;
        QByteArray data; // the values written
    };

    struct Totals {
        long long issued = 0;
        long long acknowledged = 0; // callback 1
        long long abandoned = 0;    // callback 2
        // Acknowledged by the reply to another request (Delivery::wrongFrame).
        long long wrongFrameAcks = 0;
        // Acknowledged writes whose values were not in the PLC: a fault when
        // the acknowledgement was the frame's own reply...
        long long notInPlc = 0;
        // ...and what a wrong frame can cause: a false success.
        long long falseAcks = 0;
        long long pending() const { return issued - acknowledged - abandoned; }
    };

    // Registers a job; false when one with the same ids is still pending.
    bool issue(int id1, int id2, const Entry& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!entries_.try_emplace(key(id1, id2), entry).second) {
            return false;
        }
        ++(entry.isWrite ? writes_ : onceReads_).issued;
        return true;
    }

    // FinishCallBack, on the communication thread. `plc` is the model the link
    // answers from (used only on that thread); `wrongFrame` when the reply
    // DataCom judged was another request's. The settled job is copied to
    // `settled` when given; false for a callback the ledger did not expect.
    bool settle(int id1, int id2, int result, const talmo::sim::PlcModel& plc, int station,
                bool wrongFrame = false, Entry* settled = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key(id1, id2));
        if (it == entries_.end() || (result != 1 && result != 2)) {
            ++unexpected_;
            return false;
        }
        // A settled job leaves the ledger (only the totals remain), so the
        // ledger does not grow with the length of a run.
        const Entry e = std::move(it->second);
        entries_.erase(it);
        if (settled != nullptr) {
            *settled = e;
        }
        Totals& t = e.isWrite ? writes_ : onceReads_;
        if (result == 2) {
            ++t.abandoned;
            return true;
        }
        ++t.acknowledged;
        t.wrongFrameAcks += wrongFrame ? 1 : 0;
        if (e.isWrite && !inPlc(e, plc, station)) {
            ++(wrongFrame ? t.falseAcks : t.notInPlc);
        }
        return true;
    }

    Totals writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    Totals onceReads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return onceReads_;
    }
    // Callbacks for no pending job, or with a result other than 1 and 2.
    long long unexpected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unexpected_;
    }

private:
    static uint64_t key(int id1, int id2) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(id1)) << 32) |
               static_cast<uint32_t>(id2);
    }

    // Do the written values stand in the PLC's memory?
    static bool inPlc(const Entry& e, const talmo::sim::PlcModel& plc, int station) {
        const talmo::sim::DeviceInfo* device = talmo::sim::findDevice(e.regType);
        if (device == nullptr) {
            return false;
        }
        switch (device->kind) {
        case talmo::sim::DeviceKind::Bit:
            return plc.valueOf(station, *device, e.address) == (e.data.at(0) == 1 ? 1u : 0u);
        case talmo::sim::DeviceKind::Word:
            for (int i = 0; 2 * i + 1 < e.data.size(); ++i) {
                const uint32_t want = static_cast<uint8_t>(e.data.at(2 * i)) |
                                      (static_cast<uint8_t>(e.data.at(2 * i + 1)) << 8);
                if (plc.valueOf(station, *device, e.address + i) != want) {
                    return false;
                }
            }
            return true;
        case talmo::sim::DeviceKind::DWord:
            for (int i = 0; 4 * i + 3 < e.data.size(); ++i) {
                uint32_t want = 0;
                for (int b = 3; b >= 0; --b) {
                    want = (want << 8) | static_cast<uint8_t>(e.data.at(4 * i + b));
                }
                if (plc.valueOf(station, *device, e.address + i) != want) {
                    return false;
                }
            }
            return true;
        }
        return false;
    }

    std::mutex mutex_;
    std::map<uint64_t, Entry> entries_;
    Totals writes_;
    Totals onceReads_;
    long long unexpected_ = 0;
};

} // namespace talmo::stress

#endif
