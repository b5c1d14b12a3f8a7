// A session of org.gnome.Mutter.RemoteDesktop through libsystemd's sd-bus.
// Each notification is one method call sent without waiting for its answer;
// building it allocates inside libsystemd.
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/posix/agent/backends/RemoteDesktopInput.h"

#ifdef ZEL_HAVE_LIBSYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace zel::posix {

#ifdef ZEL_HAVE_LIBSYSTEMD
namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kObject = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
constexpr auto kWarmUpPause = std::chrono::milliseconds(200);

// Why a call failed, for the agent's refusal line.
std::string CallError(const char* what, const sd_bus_error& error, int r) {
    std::string text = std::string(what) + " failed: ";
    if (sd_bus_error_is_set(&error)) {
        text += error.name;
        if (error.message) text += std::string(" (") + error.message + ")";
    } else {
        text += std::strerror(-r);
    }
    return text;
}

int OnClosed(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<MutterRemoteDesktop*>(self)->MarkClosed();
    return 0;
}

}  // namespace

std::unique_ptr<MutterRemoteDesktop> MutterRemoteDesktop::Open(std::string* why) {
    auto say = [&](const std::string& text) {
        if (why) *why = text;
        return nullptr;
    };
    std::unique_ptr<MutterRemoteDesktop> self(new MutterRemoteDesktop());
    int r = sd_bus_open_user(&self->bus_);
    if (r < 0) {
        return say(std::string("no session bus (DBUS_SESSION_BUS_ADDRESS, or XDG_RUNTIME_DIR/bus): ") +
                   std::strerror(-r));
    }
    sd_bus_set_method_call_timeout(self->bus_, kCallTimeoutUsec);

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(self->bus_, kService, kObject, kService, "CreateSession", &error, &reply, "");
    if (r < 0) {
        std::string text = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                                   sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)
                               ? std::string("no ") + kService + " on the session bus (not a GNOME session)"
                               : CallError("CreateSession", error, r);
        sd_bus_error_free(&error);
        return say(text);
    }
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    if (r >= 0 && path) self->sessionPath_ = path;
    sd_bus_message_unref(reply);
    if (self->sessionPath_.empty()) return say("CreateSession answered no session path");

    // The session ends with its Closed signal, or with the compositor's name.
    sd_bus_match_signal(self->bus_, &self->closedSlot_, nullptr, self->sessionPath_.c_str(), kSessionInterface,
                        "Closed", &OnClosed, self.get());
    const std::string ownerRule = std::string(
                                      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                      "arg0='") +
                                  kService + "',arg2=''";
    sd_bus_add_match(self->bus_, &self->ownerSlot_, ownerRule.c_str(), &OnClosed, self.get());

    r = sd_bus_call_method(self->bus_, kService, self->sessionPath_.c_str(), kSessionInterface, "Start", &error,
                           nullptr, "");
    if (r < 0) {
        std::string text = CallError("Session.Start", error, r);
        sd_bus_error_free(&error);
        return say(text);
    }
    return self;
}

MutterRemoteDesktop::~MutterRemoteDesktop() {
    if (bus_ == nullptr) return;
    if (!sessionPath_.empty() && !closed_) {
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(bus_, &message, kService, sessionPath_.c_str(), kSessionInterface, "Stop") >=
            0) {
            sd_bus_message_set_expect_reply(message, 0);
            sd_bus_send(bus_, message, nullptr);
            sd_bus_message_unref(message);
        }
    }
    sd_bus_slot_unref(closedSlot_);
    sd_bus_slot_unref(ownerSlot_);
    sd_bus_flush_close_unref(bus_);
}

template <typename... Args>
void MutterRemoteDesktop::Notify(const char* member, const char* signature, Args... args) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || failed_) return;
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &message, kService, sessionPath_.c_str(), kSessionInterface, member);
    if (r >= 0) r = sd_bus_message_append(message, signature, args...);
    if (r >= 0) r = sd_bus_message_set_expect_reply(message, 0);
    if (r >= 0) r = sd_bus_send(bus_, message, nullptr);
    sd_bus_message_unref(message);
    if (r < 0) failed_ = true;
}

void MutterRemoteDesktop::Keysym(std::uint32_t keysym, bool pressed) {
    Notify("NotifyKeyboardKeysym", "ub", keysym, static_cast<int>(pressed));
}

void MutterRemoteDesktop::Keycode(std::uint16_t evdevCode, bool pressed) {
    Notify("NotifyKeyboardKeycode", "ub", static_cast<std::uint32_t>(evdevCode), static_cast<int>(pressed));
}

void MutterRemoteDesktop::PointerMotion(double dx, double dy) { Notify("NotifyPointerMotionRelative", "dd", dx, dy); }

void MutterRemoteDesktop::PointerButton(std::uint16_t button, bool pressed) {
    Notify("NotifyPointerButton", "ib", static_cast<std::int32_t>(button), static_cast<int>(pressed));
}

void MutterRemoteDesktop::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bus_ != nullptr && !failed_ && sd_bus_flush(bus_) < 0) failed_ = true;
}

void MutterRemoteDesktop::WarmUp() {
    constexpr std::uint16_t kLeftShift = 42;
    Keycode(kLeftShift, true);
    Keycode(kLeftShift, false);
    PointerMotion(0, 0);
    Roundtrip();
    std::this_thread::sleep_for(kWarmUpPause);
}

bool MutterRemoteDesktop::Roundtrip() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || failed_) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A property read is answered in turn with the notifications before it
    // (a Peer.Ping would be answered at once by the compositor's bus thread).
    const int r = sd_bus_call_method(bus_, kService, sessionPath_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                     &error, nullptr, "ss", kSessionInterface, "SessionId");
    sd_bus_error_free(&error);
    return r >= 0;
}

bool MutterRemoteDesktop::NameHasOwner(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &reply, "s", name);
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0 && has != 0;
}

int MutterRemoteDesktop::Fd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sd_bus_get_fd(bus_);
}

bool MutterRemoteDesktop::Process() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            failed_ = true;
            break;
        }
        if (r == 0) break;
    }
    return !closed_ && !failed_ && sd_bus_is_open(bus_) > 0;
}

#else

std::unique_ptr<MutterRemoteDesktop> MutterRemoteDesktop::Open(std::string* why) {
    if (why) *why = "built without libsystemd (sd-bus): install libsystemd-dev and rebuild";
    return nullptr;
}
MutterRemoteDesktop::~MutterRemoteDesktop() = default;
void MutterRemoteDesktop::Keysym(std::uint32_t, bool) {}
void MutterRemoteDesktop::Keycode(std::uint16_t, bool) {}
void MutterRemoteDesktop::PointerMotion(double, double) {}
void MutterRemoteDesktop::PointerButton(std::uint16_t, bool) {}
void MutterRemoteDesktop::Flush() {}
void MutterRemoteDesktop::WarmUp() {}
bool MutterRemoteDesktop::Roundtrip() { return false; }
bool MutterRemoteDesktop::NameHasOwner(const char*) { return false; }
int MutterRemoteDesktop::Fd() { return -1; }
bool MutterRemoteDesktop::Process() { return false; }

#endif

}  // namespace zel::posix
