// Writes a generated screen of N items in talmo-host's items format, for
// timing `talmo-host plan` and the planner on screens of any size:
//
//   talmo-bench-make-screen N FILE
//
// The items are those of the read-list benchmarks (screen_generator.h, fixed
// seed), written as address texts.
#include "screen_generator.h"
#include "screen_items.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const long n = argc == 3 ? std::strtol(argv[1], nullptr, 10) : -1;
    if (n < 1 || n > 10000000) {
        std::fprintf(stderr, "usage: %s N FILE (N from 1 to 10000000)\n", argv[0]);
        return 2;
    }
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    QByteArray text = QByteArrayLiteral("# generated: ") + QByteArray::number(n) + " items\n";
    for (const ComReadItem& item : talmo::bench::realisticScreen(static_cast<int>(n))) {
        // "32CV" items count 16-bit units in the driver, counters in the items file.
        const int count = item.regType == QLatin1String("32CV") ? item.count / 2 : item.count;
        text += (item.regType + talmo::host::addressText(item.regType, item.address)).toLatin1();
        if (count > 1) {
            text += ':' + QByteArray::number(count);
        }
        text += '\n';
    }
    if (out.write(text) != text.size()) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
