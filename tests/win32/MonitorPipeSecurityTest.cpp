// Who may open the Windows monitor pipe: the security descriptor string the
// service hands to ConvertStringSecurityDescriptorToSecurityDescriptorW.
// Wine enforces no ACLs, so the descriptor is checked here, entry by entry.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/win32/MonitorPipe.h"

namespace zel::win32 {
namespace {

struct Ace {
    std::string type, flags, rights, object, inherited, trustee;
};

// Splits "D:P(A;;GA;;;SY)(...)" into its DACL flags and entries; anything
// else in the descriptor (owner, group, SACL, text outside an entry) fails.
bool ParseDacl(const std::string& sddl, std::string& flags, std::vector<Ace>& aces) {
    if (sddl.rfind("D:", 0) != 0) return false;
    std::size_t at = 2;
    const std::size_t open = sddl.find('(', at);
    flags = sddl.substr(at, open - at);
    at = open;
    while (at < sddl.size()) {
        if (sddl[at] != '(') return false;
        const std::size_t close = sddl.find(')', at);
        if (close == std::string::npos) return false;
        std::vector<std::string> fields;
        std::string body = sddl.substr(at + 1, close - at - 1);
        for (std::size_t start = 0;;) {
            const std::size_t semi = body.find(';', start);
            fields.push_back(body.substr(start, semi - start));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
        if (fields.size() != 6) return false;
        aces.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
        at = close + 1;
    }
    return true;
}

std::string Narrow(const std::wstring& wide) {
    std::string text;
    for (wchar_t c : wide) {
        EXPECT_LT(c, 0x80);
        text.push_back(static_cast<char>(c));
    }
    return text;
}

TEST(MonitorPipeSecurityTest, OnlySystemAndAdministratorsAreAllowedAndNothingIsInherited) {
    const std::string sddl = Narrow(MonitorPipeSecurity());
    std::string flags;
    std::vector<Ace> aces;
    ASSERT_TRUE(ParseDacl(sddl, flags, aces)) << sddl;
    EXPECT_EQ(flags, "P") << "the DACL must be protected from inherited entries: " << sddl;

    std::map<std::string, std::string> rightsOf;
    for (const Ace& ace : aces) {
        EXPECT_EQ(ace.type, "A") << "only allow entries: " << sddl;
        EXPECT_EQ(ace.flags, "") << sddl;
        EXPECT_EQ(ace.object, "") << sddl;
        EXPECT_EQ(ace.inherited, "") << sddl;
        EXPECT_TRUE(rightsOf.emplace(ace.trustee, ace.rights).second) << "one entry per trustee: " << sddl;
    }
    // SYSTEM makes the instances; an administrator's monitor only reads.
    const std::map<std::string, std::string> expected{{"SY", "GA"}, {"BA", "GR"}};
    EXPECT_EQ(rightsOf, expected) << sddl;
}

TEST(MonitorPipeSecurityTest, ThePipeIsLocalAndNamedForTheService) {
    const std::wstring name = kMonitorPipeName;
    EXPECT_EQ(name.rfind(L"\\\\.\\pipe\\", 0), 0u) << "a pipe of this machine";
    EXPECT_EQ(Narrow(name), std::string(kMonitorPipeDisplayName));
    EXPECT_EQ(kMonitorPipeInstances, 4u);
}

}  // namespace
}  // namespace zel::win32
