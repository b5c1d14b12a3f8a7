// The mouse settings: what the settings store gives, and the step lookup.
#include <gtest/gtest.h>

#include "common/Params.h"
#include "keys/MouseSettings.h"
#include "platform/sim/SimPlatform.h"

namespace zel::test {
namespace {

// Checks how CMouseSettings takes its values from the settings store and turns a repeat count into
// a speed. The constructor reads a switch, five steps and five speeds, and a value that is absent
// or of another type leaves its default in place. SpeedFor starts from speeds[0] and takes the
// speed of the last of steps 1 to 4 that the count exceeds. Mouse mode needs both the stored
// switch and the run-time toggle.
struct SpeedRow {
    std::int32_t count;
    std::int32_t speed;
};

class DefaultSpeeds : public ::testing::TestWithParam<SpeedRow> {};

TEST_P(DefaultSpeeds, SpeedFor) {
    sim::SimPlatform sim;
    // Nothing is stored beforehand, so these rows run on the built-in steps and speeds.
    CMouseSettings settings(sim.settings);
    EXPECT_EQ(settings.SpeedFor(GetParam().count), GetParam().speed) << "count " << GetParam().count;
}

// A step must be exceeded, not just reached: count 5 still gives 1 and 6 gives 2. Crossing 20
// changes nothing, because the last two speeds are both 10. A negative count exceeds no step and
// gets speeds[0].
INSTANTIATE_TEST_SUITE_P(Mouse, DefaultSpeeds,
                         ::testing::Values(SpeedRow{0, 1}, SpeedRow{1, 1}, SpeedRow{5, 1}, SpeedRow{6, 2},
                                           SpeedRow{10, 2}, SpeedRow{11, 5}, SpeedRow{15, 5}, SpeedRow{16, 10},
                                           SpeedRow{20, 10}, SpeedRow{21, 10}, SpeedRow{1000, 10}, SpeedRow{-5, 1}));

class MouseSettingsStore : public ::testing::Test {
protected:
    // Creates the key without values, so that these tests cover missing values and not a missing
    // key.
    MouseSettingsStore() { sim.settings.CreateKey(kParameterKeyPath); }
    void Set(const char* name, std::uint32_t value) { sim.settings.SetDword(kParameterKeyPath, name, value); }
    sim::SimPlatform sim;
};

TEST_F(MouseSettingsStore, NoValuesDisabledWhateverTheToggle) {
    CMouseSettings settings(sim.settings);
    EXPECT_FALSE(settings.enabled);
    EXPECT_FALSE(settings.InMouseMode());
    settings.ToggleMouseMode();
    // The toggle flips even while the feature is disabled; InMouseMode is what combines it with
    // enabled, so callers should ask that and not mouseModeOn.
    EXPECT_TRUE(settings.mouseModeOn);
    EXPECT_FALSE(settings.InMouseMode());
    EXPECT_EQ(settings.steps, (std::array<std::int32_t, 5>{0, 5, 10, 15, 20}));
    EXPECT_EQ(settings.speeds, (std::array<std::int32_t, 5>{1, 2, 5, 10, 10}));
}

TEST_F(MouseSettingsStore, EnabledTogglesOnAndOff) {
    Set("ZELMouse", 1);
    CMouseSettings settings(sim.settings);
    EXPECT_FALSE(settings.InMouseMode());
    settings.ToggleMouseMode();
    EXPECT_TRUE(settings.InMouseMode());
    settings.ToggleMouseMode();
    EXPECT_FALSE(settings.InMouseMode());
}

TEST_F(MouseSettingsStore, AnyNonZeroEnables) {
    Set("ZELMouse", 2);
    EXPECT_TRUE(CMouseSettings(sim.settings).enabled);
}

TEST_F(MouseSettingsStore, ZeroDisables) {
    Set("ZELMouse", 0);
    EXPECT_FALSE(CMouseSettings(sim.settings).enabled);
}

TEST_F(MouseSettingsStore, OtherValueTypeCountsAsAbsent) {
    // The text "1" is not converted to a number: a string where a DWORD is expected leaves the
    // default.
    sim.settings.SetString(kParameterKeyPath, "ZELMouse", "1");
    sim.settings.SetString(kParameterKeyPath, "MouseSpeed0", "7");
    CMouseSettings settings(sim.settings);
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.speeds[0], 1);
}

TEST_F(MouseSettingsStore, OneStepChanged) {
    Set("MouseStep2", 7);
    CMouseSettings settings(sim.settings);
    EXPECT_EQ(settings.steps, (std::array<std::int32_t, 5>{0, 5, 7, 15, 20}));
    EXPECT_EQ(settings.speeds, (std::array<std::int32_t, 5>{1, 2, 5, 10, 10}));
    // With step 2 at 7, a count of 7 exceeds only step 1 (5) and gives speeds[1]; 8 exceeds both
    // and gives speeds[2].
    EXPECT_EQ(settings.SpeedFor(7), 2);
    EXPECT_EQ(settings.SpeedFor(8), 5);
}

TEST_F(MouseSettingsStore, EveryNameIsRead) {
    const char* const steps[] = {"MouseStep0", "MouseStep1", "MouseStep2", "MouseStep3", "MouseStep4"};
    const char* const speeds[] = {"MouseSpeed0", "MouseSpeed1", "MouseSpeed2", "MouseSpeed3", "MouseSpeed4"};
    for (int i = 0; i < 5; ++i) {
        // Every name gets a value of its own, so two names mixed up in the reading would show in
        // the arrays.
        Set(steps[i], 100 + i);
        Set(speeds[i], 200 + i);
    }
    CMouseSettings settings(sim.settings);
    EXPECT_EQ(settings.steps, (std::array<std::int32_t, 5>{100, 101, 102, 103, 104}));
    EXPECT_EQ(settings.speeds, (std::array<std::int32_t, 5>{200, 201, 202, 203, 204}));
}

TEST_F(MouseSettingsStore, StepZeroTakesNoPart) {
    // Count 1 is far below 1000 and still gets speeds[0], which shows that the first speed is the
    // fallback and its step is not compared.
    Set("MouseStep0", 1000);
    CMouseSettings settings(sim.settings);
    for (const SpeedRow row : {SpeedRow{1, 1}, SpeedRow{6, 2}, SpeedRow{11, 5}, SpeedRow{16, 10}}) {
        EXPECT_EQ(settings.SpeedFor(row.count), row.speed) << row.count;
    }
}

TEST_F(MouseSettingsStore, ThresholdsThatDoNotRise) {
    Set("MouseStep1", 10);
    Set("MouseStep2", 5);
    CMouseSettings settings(sim.settings);
    EXPECT_EQ(settings.SpeedFor(3), 1);
    // The search must not stop at the first step that is not exceeded: stopping at steps[1] (10)
    // would give 1 here.
    EXPECT_EQ(settings.SpeedFor(8), 5);   // exceeds steps[2] only
    EXPECT_EQ(settings.SpeedFor(12), 5);  // exceeds steps[1] and steps[2]; the later wins
    EXPECT_EQ(settings.SpeedFor(16), 10);
}

TEST_F(MouseSettingsStore, LargeDwordsAreNegative) {
    Set("MouseSpeed0", 0xFFFFFFFFu);
    Set("MouseStep1", 0x80000000u);
    CMouseSettings settings(sim.settings);
    EXPECT_EQ(settings.speeds[0], -1);
    EXPECT_EQ(settings.steps[1], INT32_MIN);
    // Every count exceeds a threshold of INT32_MIN.
    EXPECT_EQ(settings.SpeedFor(-100), 2);
}

TEST_F(MouseSettingsStore, ReadsOnceAtConstruction) {
    CMouseSettings settings(sim.settings);
    Set("ZELMouse", 1);
    EXPECT_FALSE(settings.enabled);
    // The constructor has closed the key it read from, although the settings object is still
    // alive.
    EXPECT_EQ(sim.settings.OpenKeys(), 0u);
}

TEST(MouseSettingsKey, MissingKeyKeepsDefaults) {
    // The fixture is not used here, so kParameterKeyPath is not created by a CreateKey call and
    // the constructor has to cope with that by keeping its defaults.
    sim::SimPlatform sim;
    sim.settings.SetDword("SYSTEM\\CurrentControlSet\\Services\\ZelService\\Parameters", "ZELMouse", 1);
    CMouseSettings settings(sim.settings);
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.speeds[4], 10);
}

}  // namespace
}  // namespace zel::test
