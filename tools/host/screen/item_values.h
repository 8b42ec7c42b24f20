// What the host knows of each item's values: whether a reply has brought them
// (and how long ago), and the values themselves, decoded in the item's
// format. A value no reply has brought is never shown as a number; a value
// whose read block was abandoned the last time it was asked for is shown
// with its last known value, marked stale.
#ifndef TALMO_HOST_ITEM_VALUES_H
#define TALMO_HOST_ITEM_VALUES_H

#include "driver_api.h"
#include "screen_items.h"
#include "value_format.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QVector>

#include <array>
#include <map>
#include <utility>

namespace talmo::host {

// Invalid: fresh, but a value the format cannot show (a word that is not
// BCD).
enum class ItemStatus { Ok, Stale, Never, Invalid };

// "ok", "stale", "never", "invalid".
QString statusName(ItemStatus status);

// The read blocks settled so far and how each went, learned from the
// driver's frames (ComVar: type, address and count in the driver's units,
// station). Written on the loop's thread, read from any.
class Freshness {
public:
    // In single-station mode every block is the link's one station.
    Freshness(bool multiStation, int linkStation)
        : multiStation_(multiStation), linkStation_(linkStation) {}

    // A read job ended: good (its values are in the image) or abandoned.
    void noteSettled(const ComVar& var, bool good, qint64 nowMs);

    struct State {
        ItemStatus status = ItemStatus::Never;
        qint64 lastGoodMs = -1; // the oldest of the blocks' last good replies
    };
    // The state of `elements` elements of `regType` from `first` on, on
    // `station`: never until good replies have covered every element, stale
    // while a block over them was abandoned last time, ok otherwise.
    State stateOf(int station, const QString& regType, qint64 first, qint64 elements) const;
    // The same by the type's place among the twelve (regTypeIndexOf).
    State stateOf(int station, int typeIndex, qint64 first, qint64 elements) const;

private:
    struct Block {
        qint64 lastGoodMs = -1; // -1: never good
        bool lastGood = false;
    };
    // By first element, then by one past the last.
    using Blocks = std::map<qint64, std::map<qint64, Block>>;
    bool multiStation_;
    int linkStation_;
    mutable QMutex mutex_;
    // By station and the register type's place among the twelve: numbers,
    // not texts, as this runs after every exchange.
    std::map<std::pair<int, int>, Blocks> blocks_;
    qint64 longest_ = 0; // the most elements one block covers
    // The blocks settled lately, by a hash of the frame's address, count and
    // station: a read list's frames come round every cycle, each with the
    // same shared type text, and each is then found by those and the text's
    // identity, without resolving the text or the three look-ups in
    // blocks_. A slot holds its text, so an identical address is the same
    // text; the map's entries never move, so what a slot points to stays
    // valid.
    struct Recent {
        QString text;
        int station = -1;
        qint64 address = 0;
        qint64 count = 0;
        Block* block = nullptr;
    };
    static constexpr size_t kRecentSlots = 64;
    std::array<Recent, kRecentSlots> recent_{};
};

// One item as it stands now.
struct ItemReading {
    ItemStatus status = ItemStatus::Never;
    qint64 ageMs = -1;            // since its values last arrived; -1 never
    QVector<DecodedValue> values; // empty while never
};

ItemReading readItem(const DriverApi& api, const Freshness& freshness, const ScreenItem& item,
                     int station, WordOrder order, qint64 nowMs);

// The values as one line of text: "1234 -5", "1.5", "10100000 01" (bits in
// groups of eight), "-" for each value while never, with " (stale)" after
// them while stale.
QString readingText(const ScreenItem& item, const ItemReading& reading);

// The item object of the JSON outputs: item (as written), station, format,
// values (null where missing), raw (the words or bits as received), status,
// age_ms (null while never).
QJsonObject readingJson(const ScreenItem& item, int station, const ItemReading& reading);

} // namespace talmo::host

#endif
