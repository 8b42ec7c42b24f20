// Address texts: conversion to the driver numbering, checking with a message
// for the user, and address series for copied variables. Pure: no driver
// state, no locks; callable on any thread, before SetComInfo too. Internal.
//
// Every message goes through QCoreApplication::translate with the context
// "QObject" (the same as QObject::tr), its English or Chinese (UTF-8) text
// being the source text, so a translator the host installs can replace it.
// Language 0 selects the Chinese texts, 1 the English texts, any other value
// no text (the result is then always empty).
#ifndef TALMO_ADDRESS_ADDRESS_TOOLS_H
#define TALMO_ADDRESS_ADDRESS_TOOLS_H

#include <QString>
#include <QStringList>
#include <QVector>

namespace talmo::address {

// The driver number of an address text: "X", "Y" octal; "SM", "SD" decimal
// minus 9000; "32CV" decimal minus 200; every other text decimal (no range is
// applied). A text that is no number gives -1 minus that offset (-1, -9001,
// -201). A number whose offset result leaves the 32-bit range saturates at
// its end.
int addrStringToInt(const QString& regType, const QString& addrText);

// Empty when addrText is an acceptable address of regType, else the message of
// the first failed check: address type (0 bit group, 1 every other text), empty
// text, a space in the text, the range of the register type, unknown register
// type. *addrValue (when addrValue is not null) receives addrStringToInt's
// number once the empty and space checks have passed, and keeps its value
// otherwise.
// `length` is the number of elements the variable occupies from the address
// on, 0 and 1 both meaning one element: the address passes when its number a
// is at least 0 and a + max(length, 1) - 1 is at most the highest valid number
// of the type (511 "X"/"Y", 8999 "M"/"D", 255 "SM"/"SD" (texts 9000~9255),
// 999 "S", 255 "T"/"C"/"TV", 199 "CV", 55 "32CV" (texts 200~255)), so every
// message agrees with the range it states.
QString checkAddrCorrect(const QString& regType, const QString& addrText, int* addrValue,
                         int length, int language, int addrType);

// The addresses of `count` copies of the variable at `start` (driver
// numbering), copy k at start + k * step for k = 1..count, as texts ("X", "Y"
// octal, others decimal) and numbers, both in the numbering of the texts
// ("SM"/"SD" 9000~9255, "32CV" 200~255). Both outputs are emptied first and
// end up with count entries (none for a count of 0 or less or a register type
// without a series). A copy past the highest address of the type is given the
// highest address; a copy below the lowest address (0, 9000 for "SM"/"SD", 200
// for "32CV"), which a negative step or start can produce, is given the lowest
// address. Either clip makes the result the question whether to go on copying;
// otherwise the result is empty.
QString addrMutilCopy(const QString& regType, int start, int count, int step,
                      QStringList& addrTexts, QVector<int>& addrNumbers, int language);

} // namespace talmo::address

#endif
