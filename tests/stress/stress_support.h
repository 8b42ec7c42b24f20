// Shared parts of the stress and soak tests: the in-process PLC link with
// faults and generation stamps, the ledger that accounts for every queued
// write and one-time read, and heap measurement.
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

// Faults the link injected, by kind.
struct FaultTally {
    long long replies = 0; // replies the PLC model produced
    long long drop = 0;
    long long corrupt = 0;
    long long shortReply = 0;
    long long longReply = 0;
    long long late = 0; // held past the host's time-out: the host hands over nothing
    long long lowerCase = 0;
    long long silent = 0; // the model itself gave no reply

    long long total() const { return drop + corrupt + shortReply + longReply + late + lowerCase; }
    std::string describe() const;
};

inline std::string FaultTally::describe() const {
    return "drop=" + std::to_string(drop) + " corrupt=" + std::to_string(corrupt) +
           " short=" + std::to_string(shortReply) + " long=" + std::to_string(longReply) +
           " late=" + std::to_string(late) + " lower-case=" + std::to_string(lowerCase) +
           " total=" + std::to_string(total());
}

// The PLC at the far end of the link, in process: the model answers each
// request and the injector damages some replies. Before a read request is
// answered, every element of the requested block is set to one generation
// number, a new one per read, so a host read that mixes two replies shows two
// numbers. Used by the communication thread only.
class StressLink {
public:
    explicit StressLink(const talmo::sim::FaultOptions& faults) : injector_(faults) {}

    talmo::sim::PlcModel& model() { return model_; }
    const FaultTally& tally() const { return tally_; }

    // The bytes the host receives for `frame` (empty: nothing within its
    // time-out).
    QByteArray answer(const ComFrame& frame) {
        if (frame.var.direction == 0) {
            stamp(frame.var);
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
        if (r.delayMs > 0 && !r.dropped) {
            ++tally_.late;
            return QByteArray();
        }
        return r.bytes;
    }

private:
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
    FaultTally tally_;
    uint32_t generation_ = 0;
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
        long long notInPlc = 0;     // acknowledged writes whose values were not in the PLC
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
    // answers from (used only on that thread).
    void settle(int id1, int id2, int result, const talmo::sim::PlcModel& plc, int station) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key(id1, id2));
        if (it == entries_.end() || (result != 1 && result != 2)) {
            ++unexpected_;
            return;
        }
        // A settled job leaves the ledger (only the totals remain), so the
        // ledger does not grow with the length of a run.
        const Entry e = std::move(it->second);
        entries_.erase(it);
        Totals& t = e.isWrite ? writes_ : onceReads_;
        if (result == 2) {
            ++t.abandoned;
            return;
        }
        ++t.acknowledged;
        if (e.isWrite && !inPlc(e, plc, station)) {
            ++t.notInPlc;
        }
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
