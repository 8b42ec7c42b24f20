// Links the installed driver and converts one address text through it.
#include <Talmo_Vudivoru.h>

#include <cstdio>

int main() {
    QString type = QStringLiteral("X");
    QString text = QStringLiteral("17");
    const int value = AddrStringToInt(type, text);
    std::printf("X17 -> %d\n", value);
    return value == 15 ? 0 : 1;
}
