// The register type texts as the host knows them: the kind of value each
// holds, their order, and how their address texts are written.
#ifndef TALMO_HOST_VALUE_KIND_H
#define TALMO_HOST_VALUE_KIND_H

#include <QString>
#include <QStringView>

#include <optional>

namespace talmo::host {

// How the elements of a register type are stored and shown.
enum class ValueKind { Bit, Word, Counter32 };

// The number of register types the host knows.
inline constexpr int kRegTypeCount = 12;

// The kind of one of the twelve register type texts (exact, case-sensitive);
// nothing for any other text.
std::optional<ValueKind> valueKindOf(const QString& regType);

// The place of one of the twelve register type texts in the order in which
// the driver puts its read blocks ("X" 0, "Y" 1, ... "32CV" 11); nothing for
// any other text.
std::optional<int> regTypeIndex(const QString& regType);
// The same place, -1 for any other text: a look-up by length and character,
// cheap enough for every exchange.
int regTypeIndexOf(QStringView regType);
// The kind of the register type at a place 0 to 11.
ValueKind valueKindAt(int index);
// The text of the register type at a place 0 to 11 (shared, not copied).
QString regTypeText(int index);

// The bit group ("X" "Y" "M" "SM" "S" "T" "C"): address type 0 for the
// driver's address check. Every other text, known or not, is address type 1.
bool isBitGroup(const QString& regType);

// The address text of a driver address number: octal for "X" and "Y", plus
// 9000 for "SM" and "SD", plus 200 for "32CV", decimal otherwise.
QString addressText(const QString& regType, int address);

} // namespace talmo::host

#endif
