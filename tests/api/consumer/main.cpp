// A host program built against the installed driver and read planner, with
// CMake or with pkg-config alone. It runs against the installed libraries and
// calls exports of each kind: the address tools, the set-up call, the register
// image and the cycle; it plans a screen's read blocks with the planner and
// gives them to the driver with AddListReadVar. Exit 0 when every answer is
// the documented one.
#include <Talmo_Vudivoru.h>
#include <Talmo_Vudivoru_planner.h>

#include <cstdio>
#include <vector>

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

    // The planner's blocks as the read list: M3 alone, D100 and D104:2 in
    // one frame (a gap of three words costs less wire time than a frame).
    using talmo::planner::RegisterType;
    const std::vector<talmo::planner::Need> needs{
        {RegisterType::D, 104, 2}, {RegisterType::M, 3, 1}, {RegisterType::D, 100, 1}};
    talmo::planner::Plan plan;
    check(talmo::planner::bestPlan(needs, info.maxFrameWords, talmo::planner::Line{}, &plan),
          "bestPlan plans");
    check(plan.blocks.size() == 2, "two blocks");
    QList<ComReadItem> none;
    check(ReCreatReadVarList(none) == 0, "ReCreatReadVarList empties the read list");
    for (const talmo::planner::Block& b : plan.blocks) {
        ComVar var{};
        var.regType = QString::fromLatin1(talmo::planner::registerTypeText(b.type));
        var.address = b.address;
        var.count = b.count;
        var.station = info.stationNo;
        AddListReadVar(&var);
    }
    const ComFrame* frame = ComCommunication();
    check(frame != nullptr && frame->var.regType == QLatin1String("M") && frame->var.address == 0 &&
              frame->var.count == 1,
          "the first frame reads the M byte of the plan");
    check(frame != nullptr && frame->request == QByteArrayLiteral("\x02"
                                                                  "0151008001\x03"
                                                                  "F3"),
          "its request reads one byte at 0x0080");
    SetComInfo(nullptr);

    const auto word = [&back](int i) {
        return back.size() >= 2 * (i + 1) ? (static_cast<unsigned char>(back.at(2 * i + 1)) << 8) |
                                                static_cast<unsigned char>(back.at(2 * i))
                                          : -1;
    };
    std::printf("driver %d.%d: X17 -> %d, D100..D101 = 0x%04X 0x%04X; planned %zu blocks, "
                "cycle %lld us\n",
                TALMO_VUDIVORU_VERSION_MAJOR, TALMO_VUDIVORU_VERSION_MINOR, x17, word(0), word(1),
                plan.blocks.size(), static_cast<long long>(plan.cycleUs));
    return failures == 0 ? 0 : 1;
}
