// The demo's real-input mode never feeds itself: on an Xvfb server, the
// simulator runs in an xterm as scripts/demo.sh --real-input runs it, the
// daemon types through XTest into whichever window has the focus, and a
// window of the test's own stands for the application the user means.
#if __has_include(<X11/Xlib.h>) && __has_include(<X11/extensions/XTest.h>)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/XvfbServer.h"
#include "tests/support/Files.h"
#include "tests/support/Loopback.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/Settings.h"
#include "tests/support/TempDir.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPatience = 15s;
// Long enough for a key typed back into the simulator's window to come
// round again many times over.
constexpr std::chrono::milliseconds kSettle = 3000ms;

// The test's own X connection: the target window, focus changes, keys typed
// at the keyboard (XTest, as a person's key reaches the server).
class Desk {
public:
    explicit Desk(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        if (!x_) return;
        target_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 500, 0, 200, 100, 0, 0, 0);
        XSelectInput(x_, target_, KeyPressMask | StructureNotifyMask);
        XMapWindow(x_, target_);
        XSync(x_, False);
    }
    ~Desk() {
        if (x_) XCloseDisplay(x_);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    bool Ok() const { return x_ != nullptr; }
    Window Target() const { return target_; }

    // The mapped top-level window of class "XTerm", or 0.
    Window Terminal() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return 0;
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            XClassHint hint{};
            XWindowAttributes attributes{};
            if (XGetClassHint(x_, children[i], &hint)) {
                if (hint.res_class && std::string(hint.res_class) == "XTerm" &&
                    XGetWindowAttributes(x_, children[i], &attributes) && attributes.map_state == IsViewable) {
                    found = children[i];
                }
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        if (children) XFree(children);
        return found;
    }

    void Focus(Window window) {
        XSetInputFocus(x_, window, RevertToPointerRoot, CurrentTime);
        XSync(x_, False);
    }

    // A key pressed and released at the keyboard: it goes to the focus.
    void TypeAtKeyboard(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(x_, sym);
        XTestFakeKeyEvent(x_, code, True, CurrentTime);
        XTestFakeKeyEvent(x_, code, False, CurrentTime);
        XSync(x_, False);
    }

    // The key presses the target window has received, waiting `quiet` for more.
    std::vector<std::string> TargetPresses(std::chrono::milliseconds quiet) {
        const auto until = std::chrono::steady_clock::now() + quiet;
        while (std::chrono::steady_clock::now() < until) {
            while (XPending(x_) > 0) {
                XEvent event;
                XNextEvent(x_, &event);
                if (event.type != KeyPress || event.xkey.window != target_) continue;
                KeySym sym = NoSymbol;
                char text[16];
                XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
                const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
                presses_.push_back(name ? name : "NoSymbol");
            }
            pollfd ready{ConnectionNumber(x_), POLLIN, 0};
            ::poll(&ready, 1, 50);
        }
        return presses_;
    }

private:
    ::Display* x_;
    Window target_ = 0;
    std::vector<std::string> presses_;
};

class DemoFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ZelservicePath()) || !fs::exists(PendantSimPath())) GTEST_SKIP() << "programs not built";
        if (!ProgramOnPath("Xvfb") || !ProgramOnPath("xterm")) GTEST_SKIP() << "no Xvfb or xterm";
        std::string error;
        ASSERT_TRUE(server_.Start(&error)) << error;
        desk_ = std::make_unique<Desk>(server_.Display());
        ASSERT_TRUE(desk_->Ok());
        ASSERT_TRUE(dir_.Made());
        fs::create_directory(dir_ / "devices");
        const std::vector<std::string> environment = {"DISPLAY=" + server_.Display()};

        // The simulator in its terminal window, as the demo starts it.
        ASSERT_TRUE(terminal_.Start({.args = {"xterm", "-geometry", "80x10+0+0", "-e", PendantSimPath(), "--devices",
                                              dir_.File("devices"), "--while-unfocused"},
                                     .output = Stream::Null(),
                                     .error = Stream::Null(),
                                     .environment = environment}));
        ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "devices" / "LumCanPnP"); }, kPatience))
            << "the simulator made no device entries";
        ASSERT_TRUE(Eventually([&] { return (terminalWindow_ = desk_->Terminal()) != 0; }, kPatience))
            << "no xterm window";

        dir_.Write("settings.reg", ParameterSettingsWithPort(FreeLoopbackPort()));
        ASSERT_TRUE(daemon_.Start(
            {.args = DaemonCommandLine(dir_.File("settings.reg"), dir_.File("devices"), "xtest", dir_.File("control")),
             .error = Stream::File(dir_.File("stderr.log")),
             .environment = environment}));
        ASSERT_TRUE(
            Eventually([&] { return ReadFile(dir_ / "stderr.log").find("ZEL init") != std::string::npos; }, kPatience))
            << ReadFile(dir_ / "stderr.log");
        ASSERT_TRUE(monitor_.Start(
            {.args = {ZelctlPath(), "--control", dir_.File("control"), "monitor"}, .output = Stream::Pipe()}));
        ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "control"); }, kPatience));
        std::this_thread::sleep_for(300ms);  // the monitor attached
    }

    void TearDown() override {
        monitor_.Stop();
        daemon_.Stop(kPatience);
        terminal_.Stop();
        desk_.reset();
        server_.Stop();
    }

    // Pendant key presses the daemon has taken in.
    std::size_t PendantPresses() const {
        const std::string out = monitor_.Out();
        std::size_t count = 0;
        for (std::size_t at = out.find("key pendant code=63 press"); at != std::string::npos;
             at = out.find("key pendant code=63 press", at + 1)) {
            ++count;
        }
        return count;
    }

    XvfbServer server_;
    std::unique_ptr<Desk> desk_;
    TempDir dir_{"zel-demo-feedback"};
    Process terminal_;
    Process daemon_;
    mutable Process monitor_;
    Window terminalWindow_ = 0;
};

TEST_F(DemoFeedbackTest, OneKeyTypedInTheSimulatorsWindowIsTypedOnceAndElsewhere) {
    // The person types "a" at the simulator's focused window: nothing is
    // typed while that window has the focus.
    desk_->Focus(terminalWindow_);
    // The terminal tells the simulator of the focus in its own time (slow on a loaded machine).
    std::this_thread::sleep_for(1s);
    desk_->TypeAtKeyboard(XK_a);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(PendantPresses(), 0u) << monitor_.Out();

    // They click the window that is to get it: the key goes there, once.
    desk_->Focus(desk_->Target());
    EXPECT_EQ(desk_->TargetPresses(kSettle), (std::vector<std::string>{"a"}));
    EXPECT_EQ(PendantPresses(), 1u) << monitor_.Out();

    // Back to the simulator and away again: nothing left to come round.
    desk_->Focus(terminalWindow_);
    std::this_thread::sleep_for(1s);
    desk_->Focus(desk_->Target());
    EXPECT_EQ(desk_->TargetPresses(kSettle), (std::vector<std::string>{"a"}));
    EXPECT_EQ(PendantPresses(), 1u) << monitor_.Out();
}

}  // namespace
}  // namespace zel::test

#endif
