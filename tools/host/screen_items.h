// Screen items: the PLC addresses a screen shows, written as address texts
// ("D100:10", "M0:32", "X17", "SD9000:4", "32CV200:2"): register type text,
// address text, optional ":count". Items are checked and converted by the
// driver's own address tools, so the host accepts exactly what the driver's
// project editor would.
#ifndef TALMO_HOST_SCREEN_ITEMS_H
#define TALMO_HOST_SCREEN_ITEMS_H

#include "driver_api.h"

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QVector>

#include <optional>

namespace talmo::host {

// How the elements of a register type are stored and shown.
enum class ValueKind { Bit, Word, Counter32 };

// The kind of one of the twelve register type texts (exact, case-sensitive);
// nothing for any other text.
std::optional<ValueKind> valueKindOf(const QString& regType);

// The place of one of the twelve register type texts in the order in which
// the driver puts its read blocks ("X" 0, "Y" 1, ... "32CV" 11); nothing for
// any other text.
std::optional<int> regTypeIndex(const QString& regType);

// The bit group ("X" "Y" "M" "SM" "S" "T" "C"): address type 0 for the
// driver's address check. Every other text, known or not, is address type 1.
bool isBitGroup(const QString& regType);

// The address text of a driver address number: octal for "X" and "Y", plus
// 9000 for "SM" and "SD", plus 200 for "32CV", decimal otherwise.
QString addressText(const QString& regType, int address);

struct ScreenItem {
    QString text;     // as the user wrote it
    QString regType;  // register type text
    QString addrText; // address text
    int count = 1;    // elements: bits, 16-bit words, or 32-bit counters for "32CV"
    int address = 0;  // driver numbering (AddrStringToInt)
    QString origin;   // where it was written: "items.txt:3" or "argument 2"

    ValueKind kind() const;
    // The count in the driver's units: bits, or 16-bit units (two per counter).
    int units() const { return kind() == ValueKind::Counter32 ? 2 * count : count; }
    // "D100:10", or "X17" for a single element.
    QString canonical() const;
};

// Parses one item and checks it with the driver: CheckAddrCorrect in English
// (language 1) with address type 0 for the bit group and 1 otherwise, the
// item's count as length; then AddrStringToInt. The address text must be
// digits only (octal for "X" and "Y"), the count too; the host refuses
// anything else itself. On failure *message holds the driver's message (or
// the host's, for a malformed address text or count).
bool parseItem(const DriverApi& api, const QString& text, ScreenItem* item, QString* message);

// Items, one per line; '#' starts a comment, blank lines are skipped. The
// first bad item stops the parse: *error is "<source>:<line>: bad item '...': <message>",
// or "<source>:<line>: NUL byte in the line".
bool parseItemsText(const DriverApi& api, const QString& content, const QString& sourceName,
                    QVector<ScreenItem>* items, QString* error);
// The items of a file: a regular file of at most 16 MiB, with at least one
// item ("<path>: no items" otherwise).
bool readItemsFile(const DriverApi& api, const QString& path, QVector<ScreenItem>* items,
                   QString* error);

// The driver's read items of a screen, in order.
QList<ComReadItem> toReadItems(const QVector<ScreenItem>& items);

// One write of the write command: "D100=1234", "M5=1", "D10=1,2,3",
// "32CV200=100000". Values are decimal or 0x hexadecimal; bits take 0 or 1,
// words -32768 to 65535, counters -2147483648 to 4294967295.
struct WriteAssignment {
    QString text;
    ScreenItem target; // count = number of values
    QByteArray data;   // bytes as SetRegisterData takes them
};
bool parseAssignment(const DriverApi& api, const QString& text, WriteAssignment* out,
                     QString* message);

// The item's values out of the driver's image (GetRegisterData), as raw bytes:
// one per bit, two per word, four per counter, least significant first.
QByteArray readItemValues(const DriverApi& api, const ScreenItem& item, int station);

// Values as one line of text ("1234 0 17", "10100000 01"), and as JSON numbers.
QString formatValues(const ScreenItem& item, const QByteArray& raw);
QJsonArray valuesJson(const ScreenItem& item, const QByteArray& raw);

} // namespace talmo::host

#endif
