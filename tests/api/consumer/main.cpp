// A host program built against the installed driver, with CMake or with
// pkg-config alone. It runs against the installed library and calls exports
// of each kind: the address tools, the set-up call, the register image and
// the cycle. Exit 0 when every answer is the documented one.
#include <Talmo_Vudivoru.h>

#include <cstdio>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("wrong: %s\n", what);
        ++failures;
    }
}

} // namespace

int main() {
    // Address tools: no record needed.
    const int x17 = AddrStringToInt(QStringLiteral("X"), QStringLiteral("17"));
    check(x17 == 15, "AddrStringToInt(X, 17) is 15 (octal)");
    int value = -1;
    check(CheckAddrCorrect(QStringLiteral("D"), QStringLiteral("100"), &value, 1, TalmoEnglish,
                           TalmoWordAddress)
                  .isEmpty() &&
              value == 100,
          "CheckAddrCorrect accepts D100");
    check(!CheckAddrCorrect(QStringLiteral("D"), QStringLiteral("9000"), &value, 1, TalmoEnglish,
                            TalmoWordAddress)
               .isEmpty(),
          "CheckAddrCorrect refuses D9000");

    // The register image of a bound record that keeps writes local.
    static ComInfo info{};
    info.maxFrameWords = 32;
    info.stationNo = 1;
    info.writeMode = 0;
    SetComInfo(&info);
    const QByteArray words("\x34\x12\xEF\xBE", 4);
    check(SetRegisterData(QStringLiteral("D"), 100, 1, words, 2) == 1,
          "SetRegisterData in the image returns 1");
    QByteArray back;
    check(GetRegisterData(QStringLiteral("D"), 100, 1, back, 2) == 1 && back.left(4) == words,
          "GetRegisterData reads D100 and D101 back");
    check(ComCommunication() == nullptr, "ComCommunication has nothing to send");
    SetComInfo(nullptr);

    const auto word = [&back](int i) {
        return back.size() >= 2 * (i + 1) ? (static_cast<unsigned char>(back.at(2 * i + 1)) << 8) |
                                                static_cast<unsigned char>(back.at(2 * i))
                                          : -1;
    };
    std::printf("driver %d.%d: X17 -> %d, D100..D101 = 0x%04X 0x%04X\n",
                TALMO_VUDIVORU_VERSION_MAJOR, TALMO_VUDIVORU_VERSION_MINOR, x17, word(0), word(1));
    return failures == 0 ? 0 : 1;
}
