// The handle table the posix facilities share: handle values, closing, and
// entries that stay where they are.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/HandleTable.h"

namespace zel::posix {
namespace {

TEST(HandleTable, HandlesStepByFourFromTheFirstAndAreNeverHandedOutAgain) {
    for (const std::uintptr_t first : {std::uintptr_t{0x100}, std::uintptr_t{0x1000}, std::uintptr_t{0x10000}}) {
        SCOPED_TRACE(first);
        HandleTable<int> table(first);
        std::vector<std::uintptr_t> handles;
        for (int i = 0; i < 3; ++i) handles.push_back(table.Add(i));
        EXPECT_EQ(handles, (std::vector<std::uintptr_t>{first, first + 4, first + 8}));

        // Closing the newest handle does not make it free again.
        ASSERT_TRUE(table.Erase(handles.back()));
        EXPECT_EQ(table.Add(3), first + 12);
        // Nor does closing every one; TakeAll keeps the count going too.
        ASSERT_TRUE(table.Erase(first));
        table.TakeAll();
        EXPECT_EQ(table.Size(), 0u);
        EXPECT_EQ(table.Add(4), first + 16);
    }
}

TEST(HandleTable, OnlyOpenHandlesAreFoundAndEachClosesOnce) {
    HandleTable<std::string> table(0x100);
    const std::uintptr_t a = table.Add("a");
    const std::uintptr_t b = table.Add("b");

    ASSERT_NE(table.Find(a), nullptr);
    EXPECT_EQ(*table.Find(a), "a");
    EXPECT_EQ(*std::as_const(table).Find(b), "b");
    // Values next to a handle, and zero, are not handles.
    for (const std::uintptr_t other : {std::uintptr_t{0}, a + 1, a + 2, b + 4, a - 4}) {
        EXPECT_EQ(table.Find(other), nullptr) << other;
        EXPECT_FALSE(table.Erase(other)) << other;
        EXPECT_FALSE(table.Take(other).has_value()) << other;
    }
    EXPECT_EQ(table.Size(), 2u);

    EXPECT_TRUE(table.Erase(a));
    EXPECT_FALSE(table.Erase(a));
    EXPECT_EQ(table.Find(a), nullptr);

    auto taken = table.Take(b);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, "b");
    EXPECT_FALSE(table.Take(b).has_value());
    EXPECT_EQ(table.Find(b), nullptr);
    EXPECT_EQ(table.Size(), 0u);
}

TEST(HandleTable, AnEntryStaysWhereItIsWhileOthersComeAndGo) {
    // The sockets fill in an accepted entry while holding the listener's.
    HandleTable<std::unique_ptr<int>> table(0x100);
    const std::uintptr_t kept = table.Add(std::make_unique<int>(7));
    std::unique_ptr<int>* entry = table.Find(kept);
    std::vector<std::uintptr_t> others;
    for (int i = 0; i < 200; ++i) others.push_back(table.Add(std::make_unique<int>(i)));
    for (std::size_t i = 0; i < others.size(); i += 2) table.Erase(others[i]);
    EXPECT_EQ(table.Find(kept), entry);
    ASSERT_TRUE(*entry);
    EXPECT_EQ(**entry, 7);

    // A move-only entry comes back whole.
    auto taken = table.Take(kept);
    ASSERT_TRUE(taken.has_value() && *taken);
    EXPECT_EQ(**taken, 7);
}

TEST(HandleTable, EntriesGoInHandleOrder) {
    HandleTable<int> table(0x2000);
    for (int i = 0; i < 5; ++i) table.Add(i * 10);
    table.Erase(0x2004);

    std::vector<std::pair<std::uintptr_t, int>> seen;
    for (const auto& [handle, value] : std::as_const(table)) seen.emplace_back(handle, value);
    const std::vector<std::pair<std::uintptr_t, int>> expected{{0x2000, 0}, {0x2008, 20}, {0x200c, 30}, {0x2010, 40}};
    EXPECT_EQ(seen, expected);

    auto all = table.TakeAll();
    const std::vector<std::pair<std::uintptr_t, int>> taken(all.begin(), all.end());
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.begin(), table.end());
}

}  // namespace
}  // namespace zel::posix
