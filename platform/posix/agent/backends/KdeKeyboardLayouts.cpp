#include "platform/posix/agent/backends/KdeKeyboardLayouts.h"

#include <cstring>

#if defined(ZEL_HAVE_LIBSYSTEMD)
#include <systemd/sd-bus.h>
#endif

namespace zel::posix {

#if defined(ZEL_HAVE_LIBSYSTEMD)
namespace {

constexpr const char* kService = "org.kde.keyboard";
constexpr const char* kPath = "/Layouts";
constexpr const char* kInterface = "org.kde.KeyboardLayouts";
constexpr std::uint64_t kCallTimeoutUs = 1000 * 1000;

}  // namespace

struct KdeKeyboardLayouts::Impl {
    sd_bus* bus = nullptr;
    std::uint32_t active = 0;
    bool served = false;

    ~Impl() {
        if (bus != nullptr) sd_bus_flush_close_unref(bus);
    }

    // The answer to getLayout, or its error when the service is absent.
    void Take(sd_bus_message* reply) {
        std::uint32_t index = 0;
        if (reply == nullptr || sd_bus_message_is_method_error(reply, nullptr) ||
            sd_bus_message_read(reply, "u", &index) < 0) {
            served = false;
            active = 0;
            return;
        }
        served = true;
        active = index;
    }

    static int OnReply(sd_bus_message* reply, void* data, sd_bus_error*) {
        static_cast<Impl*>(data)->Take(reply);
        return 0;
    }
    static int OnLayoutChanged(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        std::uint32_t index = 0;
        if (sd_bus_message_read(message, "u", &index) >= 0) {
            self->served = true;
            self->active = index;
        }
        return 0;
    }
    static int OnListChanged(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<Impl*>(data)->Ask();
        return 0;
    }
    static int OnOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || std::strcmp(name, kService) != 0) {
            return 0;
        }
        if (after != nullptr && *after != '\0') {
            self->Ask();
        } else {
            self->served = false;
            self->active = 0;
        }
        return 0;
    }

    void Ask() { sd_bus_call_method_async(bus, nullptr, kService, kPath, kInterface, "getLayout", &OnReply, this, ""); }
};

std::unique_ptr<KdeKeyboardLayouts> KdeKeyboardLayouts::Open(std::string* why) {
    auto impl = std::make_unique<Impl>();
    int result = sd_bus_open_user(&impl->bus);
    if (result < 0) {
        impl->bus = nullptr;
        if (why) {
            *why = std::string("no session bus (DBUS_SESSION_BUS_ADDRESS): ") + std::strerror(-result) +
                   "; the session's layout switches are not followed (start the agent inside the session, which sets "
                   "DBUS_SESSION_BUS_ADDRESS)";
        }
        return nullptr;
    }
    sd_bus_set_method_call_timeout(impl->bus, kCallTimeoutUs);
    Impl* self = impl.get();
    const bool matched =
        sd_bus_match_signal(impl->bus, nullptr, nullptr, kPath, kInterface, "layoutChanged", &Impl::OnLayoutChanged,
                            self) >= 0 &&
        sd_bus_match_signal(impl->bus, nullptr, nullptr, kPath, kInterface, "layoutListChanged", &Impl::OnListChanged,
                            self) >= 0 &&
        sd_bus_add_match(impl->bus, nullptr,
                         "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='org.kde.keyboard'",
                         &Impl::OnOwnerChanged, self) >= 0;
    if (!matched) {
        if (why)
            *why =
                "the session bus refused the agent's signal matches; the session's layout switches are not followed "
                "(restart the agent)";
        return nullptr;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(impl->bus, kService, kPath, kInterface, "getLayout", &error, &reply, "") >= 0) {
        impl->Take(reply);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return std::unique_ptr<KdeKeyboardLayouts>(new KdeKeyboardLayouts(std::move(impl)));
}

int KdeKeyboardLayouts::Fd() const { return sd_bus_get_fd(impl_->bus); }

bool KdeKeyboardLayouts::Dispatch() {
    for (;;) {
        const int result = sd_bus_process(impl_->bus, nullptr);
        if (result < 0) return false;
        if (result == 0) return true;
    }
}

void KdeKeyboardLayouts::Refresh() { impl_->Ask(); }
std::uint32_t KdeKeyboardLayouts::Active() const { return impl_->active; }
bool KdeKeyboardLayouts::Served() const { return impl_->served; }

#else  // no sd-bus

struct KdeKeyboardLayouts::Impl {};

std::unique_ptr<KdeKeyboardLayouts> KdeKeyboardLayouts::Open(std::string* why) {
    if (why)
        *why =
            "this build has no sd-bus (libsystemd-dev was missing); the session's layout switches are not followed "
            "(build with libsystemd-dev)";
    return nullptr;
}

int KdeKeyboardLayouts::Fd() const { return -1; }
bool KdeKeyboardLayouts::Dispatch() { return false; }
void KdeKeyboardLayouts::Refresh() {}
std::uint32_t KdeKeyboardLayouts::Active() const { return 0; }
bool KdeKeyboardLayouts::Served() const { return false; }

#endif

KdeKeyboardLayouts::KdeKeyboardLayouts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KdeKeyboardLayouts::~KdeKeyboardLayouts() = default;

}  // namespace zel::posix
