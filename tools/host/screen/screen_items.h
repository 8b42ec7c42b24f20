// Screen items: the PLC addresses a screen shows, written as
// [STATION:]TYPEaddress[:COUNT][@FORMAT] ("D100:10", "M0:32", "X17",
// "2:D100:4@s16", "D200:2@f32", "32CV200@s32"): an optional station, the
// register type text, the address text, an optional count of values of the
// format, an optional value format (value_format.h). Items are checked and
// converted by the driver's own address tools, so the host accepts exactly
// what the driver's project editor would.
#ifndef TALMO_HOST_SCREEN_ITEMS_H
#define TALMO_HOST_SCREEN_ITEMS_H

#include "driver_api.h"
#include "value_format.h"
#include "value_kind.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>
#include <QVector>

namespace talmo::host {

// The characters of a str item written without a count: one word.
constexpr int kStrDefaultCount = 2;

struct ScreenItem {
    QString text;     // as the user wrote it
    QString regType;  // register type text
    QString addrText; // address text
    int station = -1; // as written before ':'; -1: none (the host's --station)
    int count = 1;    // values of the format (characters for str)
    bool countGiven = false;
    ValueFormat format; // the default of the register type unless '@' names one
    bool formatGiven = false;
    int address = 0; // driver numbering (AddrStringToInt)
    QString origin;  // where it was written: "items.txt:3" or "argument 2"
    // The register type's place among the twelve (regTypeIndexOf), resolved
    // when the item is parsed: -1 for a type the host does not know, -2 not
    // resolved (an item filled in by hand).
    int type = -2;

    int typeIndex() const { return type >= -1 ? type : regTypeIndexOf(regType); }

    ValueKind kind() const { return format.kind; }
    // The count in the driver's units: bits, or 16-bit units (two per
    // counter and per 32-bit value, one per two characters).
    int units() const { return unitsFor(format, count); }
    // The elements of the register type the item covers: bits, words or
    // counters.
    int elements() const { return kind() == ValueKind::Counter32 ? count : units(); }
    // The station it is read from and written to, given the host's default.
    int stationOr(int defaultStation) const { return station >= 0 ? station : defaultStation; }
    // "2:D100:10@s16" as parsed, without what was left at its default:
    // "D100:10", "X17"; without the count at all: "2:D100@s16".
    QString canonical(bool withCount = true) const;
};

// The parts of an item text as [STATION:]TYPEaddress[:COUNT][@FORMAT] splits
// it; each view points into the text. False when the text has not that shape.
struct ItemParts {
    QStringView station; // digits
    QStringView regType;
    QStringView addrText;
    QStringView count;
    QStringView format;
    bool hasStation = false;
    bool hasCount = false; // a ':' after the address, even with nothing after it
    bool hasFormat = false;
};
bool splitItemText(const QString& text, ItemParts* parts);

// Parses one item and checks it with the driver: CheckAddrCorrect in English
// (language 1) with address type 0 for the bit group and 1 otherwise, the
// elements the item covers as length; then AddrStringToInt. A station must
// be 0 to 255, a count 1 to 1048576, a format one that fits the type. The address text must be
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

// The driver's read item of one item, and those of a screen, in order.
ComReadItem toReadItem(const ScreenItem& item);
QList<ComReadItem> toReadItems(const QVector<ScreenItem>& items);

// One write of the write command: ITEM=VALUES, the item in the syntax of
// screen items ("D100=1234", "M5=1", "D10=1,2,3", "D200@f32=1.5",
// "D220@str=AB", "2:D100=7"). Without a count the item takes as many values
// as are given (characters for str); with one, exactly that many (at most
// that many characters for str). Values as the format's encode() takes them.
struct WriteAssignment {
    QString text;
    ScreenItem target;
    QByteArray data; // bytes as SetRegisterData takes them
};
bool parseAssignment(const DriverApi& api, const QString& text, WordOrder order,
                     WriteAssignment* out, QString* message);

// Whether the PLC takes a write of the assignment's device: not of X, whose
// devices are the PLC's inputs (false with *message saying so). A write
// into the driver's image only (write mode other than 2) takes any device.
bool writableOnThePlc(const WriteAssignment& assignment, QString* message);

// The item's bytes out of the driver's image (GetRegisterData) as
// value_format.h takes them, read from `station`.
QByteArray readItemBytes(const DriverApi& api, const ScreenItem& item, int station);

} // namespace talmo::host

#endif
