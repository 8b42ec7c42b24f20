// Which Host values serve answers: the listen address, localhost and the
// names given with --allow-host, with or without port; nothing else.
#include "host_check.h"

#include <gtest/gtest.h>

using namespace talmo::host;

// Letter case, one trailing dot and blanks around the name must not matter; a name that merely
// starts with an allowed one must not pass.
TEST(HostCheckTest, TakesItsOwnNamesOnly) {
    const HostCheck check({QStringLiteral("127.0.0.1"), QStringLiteral("localhost"),
                           QStringLiteral("panel.plant.lan")});
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", true},       {"127.0.0.1", true},
        {"localhost:8080", true},       {"LOCALHOST:8080", true},
        {"localhost.:8080", true},      {"panel.plant.lan:80", true},
        {" panel.plant.lan ", true},    {"evil.example:8080", false}, // rebound to 127.0.0.1
        {"127.0.0.2:8080", false},      {"127.0.0.1.evil.example", false},
        {"localhost:8080@evil", false}, {"", false},
        {"[::1]:8080", false},          {"::1", false},
        {"[127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check.allows(QByteArray(c.host)), c.allowed) << c.host;
    }
}

TEST(HostCheckTest, Ipv6ListenAddressInAnySpelling) {
    const HostCheck check({QStringLiteral("::1"), QStringLiteral("localhost")});
    EXPECT_TRUE(check.allows("[::1]:8080"));
    // The same address as ::1 written out in full, so a comparison of the text alone would fail
    // here.
    EXPECT_TRUE(check.allows("[0:0:0:0:0:0:0:1]"));
    EXPECT_FALSE(check.allows("[::1]x"));
    // Without brackets this is itself a valid IPv6 address, with 1 and 8080 as its last two
    // groups, and not ::1 with a port.
    EXPECT_FALSE(check.allows("::1:8080"));
    EXPECT_FALSE(check.allows("127.0.0.1:8080"));
}
