#include "platform/posix/agent/WaylandSession.h"

#if defined(ZEL_HAVE_WAYLAND)

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zel::posix {
namespace {

// The seat and keyboard versions this code has listeners for: wl_keyboard up
// to repeat_info (4) and the private keymap mapping of version 7.
constexpr std::uint32_t kSeatVersion = 7;
constexpr std::uint32_t kLargestKeymap = 16u << 20;
// Round trips Connect spends waiting for the seat's keymap.
constexpr int kKeymapRoundTrips = 4;

const char* EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

struct WaylandSession::Impl {
    struct Global {
        std::uint32_t name;
        std::string interface;
        std::uint32_t version;
    };

    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    std::vector<Global> globals;
    wl_seat* seat = nullptr;
    std::uint32_t seatName = 0;
    wl_keyboard* keyboard = nullptr;
    std::string keymap;
    std::uint32_t generation = 0;
    std::uint32_t group = 0;

    ~Impl() {
        if (keyboard != nullptr) DropKeyboard();
        if (seat != nullptr) wl_seat_destroy(seat);
        if (registry != nullptr) wl_registry_destroy(registry);
        if (display != nullptr) wl_display_disconnect(display);
    }

    void DropKeyboard() {
        if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
            wl_keyboard_release(keyboard);
        } else {
            wl_keyboard_destroy(keyboard);
        }
        keyboard = nullptr;
    }

    static void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        self->globals.push_back({name, interface, version});
        if (self->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
            self->seatName = name;
            wl_seat_add_listener(self->seat, &kSeatListener, self);
        }
    }
    static void OnGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<Impl*>(data);
        self->globals.erase(std::remove_if(self->globals.begin(), self->globals.end(),
                                           [&](const Global& global) { return global.name == name; }),
                            self->globals.end());
    }

    static void OnCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
        auto* self = static_cast<Impl*>(data);
        const bool hasKeyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
        if (hasKeyboard && self->keyboard == nullptr) {
            self->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard, &kKeyboardListener, self);
        } else if (!hasKeyboard && self->keyboard != nullptr) {
            self->DropKeyboard();
        }
    }
    static void OnSeatName(void*, wl_seat*, const char*) {}

    static void OnKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* self = static_cast<Impl*>(data);
        // Only what the file holds is mapped (reading past its end would
        // fault), and no keymap is larger than a few hundred kilobytes.
        struct stat file {};
        if (::fstat(fd, &file) == 0 && file.st_size >= 0) {
            size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(file.st_size)));
        } else {
            size = 0;
        }
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= kLargestKeymap) {
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                const char* text = static_cast<const char*>(mapped);
                self->keymap.assign(text, ::strnlen(text, size));
                ++self->generation;
                ::munmap(mapped, size);
            }
        }
        ::close(fd);
    }
    static void OnEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void OnLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void OnKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void OnModifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t group) {
        static_cast<Impl*>(data)->group = group;
    }
    static void OnRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    static constexpr wl_registry_listener kRegistryListener = {&OnGlobal, &OnGlobalRemove};
    static constexpr wl_seat_listener kSeatListener = {&OnCapabilities, &OnSeatName};
    static constexpr wl_keyboard_listener kKeyboardListener = {&OnKeymap, &OnEnter,     &OnLeave,
                                                               &OnKey,    &OnModifiers, &OnRepeatInfo};
};

std::unique_ptr<WaylandSession> WaylandSession::Connect(std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->display = wl_display_connect(nullptr);
    if (impl->display == nullptr) {
        if (error) {
            *error = std::string("no Wayland compositor answers at ") +
                     EnvOr("XDG_RUNTIME_DIR", "(XDG_RUNTIME_DIR not set)") + "/" +
                     EnvOr("WAYLAND_DISPLAY", "wayland-0") + ": " + std::strerror(errno) +
                     " (run the agent inside the desktop session)";
        }
        return nullptr;
    }
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &Impl::kRegistryListener, impl.get());
    // The globals, then the seat's capabilities, then the keyboard's keymap.
    for (int i = 0; i < kKeymapRoundTrips; ++i) {
        if (wl_display_roundtrip(impl->display) < 0) {
            if (error) *error = std::string("the Wayland compositor closed the connection: ") + std::strerror(errno);
            return nullptr;
        }
        if (i >= 1 && (impl->keyboard == nullptr || !impl->keymap.empty())) break;
    }
    return std::unique_ptr<WaylandSession>(new WaylandSession(std::move(impl)));
}

WaylandSession::WaylandSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandSession::~WaylandSession() = default;

wl_display* WaylandSession::Display() const { return impl_->display; }
int WaylandSession::Fd() const { return wl_display_get_fd(impl_->display); }

bool WaylandSession::Offers(const char* interfaceName) const {
    return std::any_of(impl_->globals.begin(), impl_->globals.end(),
                       [&](const Impl::Global& global) { return global.interface == interfaceName; });
}

void* WaylandSession::Bind(const wl_interface* interface, std::uint32_t version) {
    for (const Impl::Global& global : impl_->globals) {
        if (global.interface == interface->name) {
            return wl_registry_bind(impl_->registry, global.name, interface, std::min(version, global.version));
        }
    }
    return nullptr;
}

wl_seat* WaylandSession::Seat() const { return impl_->seat; }
const std::string& WaylandSession::KeymapText() const { return impl_->keymap; }
std::uint32_t WaylandSession::KeymapGeneration() const { return impl_->generation; }
std::uint32_t WaylandSession::Group() const { return impl_->group; }

bool WaylandSession::Dispatch() {
    wl_display* display = impl_->display;
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return false;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
    }
    pollfd ready{wl_display_get_fd(display), POLLIN, 0};
    const int polled = ::poll(&ready, 1, 0);
    if (polled > 0 && (ready.revents & POLLIN) != 0) {
        // At the compositor's end the read fails: the connection is gone.
        if (wl_display_read_events(display) < 0) return false;
    } else {
        wl_display_cancel_read(display);
        if (polled > 0 && (ready.revents & (POLLHUP | POLLERR)) != 0) return false;
    }
    return wl_display_dispatch_pending(display) >= 0 && wl_display_get_error(display) == 0;
}

bool WaylandSession::Flush() {
    while (wl_display_flush(impl_->display) < 0) {
        if (errno != EAGAIN) return false;
        // The socket is full: wait until the compositor has read some.
        pollfd writable{wl_display_get_fd(impl_->display), POLLOUT, 0};
        if (::poll(&writable, 1, 1000) <= 0) return false;
    }
    return true;
}

bool WaylandSession::Roundtrip() { return wl_display_roundtrip(impl_->display) >= 0; }

}  // namespace zel::posix

#else  // no wayland-client

namespace zel::posix {

struct WaylandSession::Impl {};

std::unique_ptr<WaylandSession> WaylandSession::Connect(std::string* error) {
    if (error) *error = "this build has no Wayland support (libwayland-dev was missing when it was built)";
    return nullptr;
}

WaylandSession::WaylandSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandSession::~WaylandSession() = default;
wl_display* WaylandSession::Display() const { return nullptr; }
int WaylandSession::Fd() const { return -1; }
bool WaylandSession::Offers(const char*) const { return false; }
void* WaylandSession::Bind(const wl_interface*, std::uint32_t) { return nullptr; }
wl_seat* WaylandSession::Seat() const { return nullptr; }
const std::string& WaylandSession::KeymapText() const {
    static const std::string empty;
    return empty;
}
std::uint32_t WaylandSession::KeymapGeneration() const { return 0; }
std::uint32_t WaylandSession::Group() const { return 0; }
bool WaylandSession::Dispatch() { return false; }
bool WaylandSession::Flush() { return false; }
bool WaylandSession::Roundtrip() { return false; }

}  // namespace zel::posix

#endif
