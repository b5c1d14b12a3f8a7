#include "platform/posix/desktop/UinputInput.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/HopStamps.h"
#include "platform/posix/desktop/ScanCodeTables.h"

namespace zel::posix {
namespace {

constexpr std::uint16_t kVendor = 0x5a45;
constexpr std::uint16_t kKeyboardProduct = 0x0001;
constexpr std::uint16_t kMouseProduct = 0x0002;
constexpr std::uint16_t kMouseButtons[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};

// One created uinput device; destroyed and closed when it goes.
class UinputDevice {
public:
    UinputDevice(UniqueFd fd, UinputIoctl ioctl) : fd_(std::move(fd)), ioctl_(std::move(ioctl)) {}
    ~UinputDevice() {
        if (created_) ioctl_(fd_.Get(), UI_DEV_DESTROY, 0);
    }
    UinputDevice(const UinputDevice&) = delete;
    UinputDevice& operator=(const UinputDevice&) = delete;

    bool Set(unsigned long request, int value, std::string* error) {
        return Call(request, static_cast<std::uintptr_t>(value), error);
    }

    bool Create(const char* name, std::uint16_t product, std::string* error) {
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = kVendor;
        setup.id.product = product;
        setup.id.version = 1;
        std::strncpy(setup.name, name, UINPUT_MAX_NAME_SIZE - 1);
        if (!Call(UI_DEV_SETUP, reinterpret_cast<std::uintptr_t>(&setup), error)) return false;
        if (!Call(UI_DEV_CREATE, 0, error)) return false;
        created_ = true;
        return true;
    }

    void Add(std::uint16_t type, std::uint16_t code, std::int32_t value) {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        pending_.push_back(event);
    }

    // Writes what was added, closed by a SYN_REPORT; false when the write failed.
    bool Flush() {
        if (pending_.empty()) return true;
        Add(EV_SYN, SYN_REPORT, 0);
        hops::Stamp(hops::kInputWritten);
        const auto* bytes = reinterpret_cast<const char*>(pending_.data());
        std::size_t left = pending_.size() * sizeof(input_event);
        bool written = true;
        while (left > 0) {
            const ssize_t n = ::write(fd_.Get(), bytes, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = false;
                break;
            }
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        pending_.clear();  // keeps its capacity: no allocation on the next record
        return written;
    }

private:
    bool Call(unsigned long request, std::uintptr_t arg, std::string* error) {
        if (ioctl_(fd_.Get(), request, arg) >= 0) return true;
        if (error) *error = std::string("uinput set-up failed: ") + std::strerror(errno);
        return false;
    }

    UniqueFd fd_;
    UinputIoctl ioctl_;
    bool created_ = false;
    std::vector<input_event> pending_;
};

class UinputSink final : public IEvdevSink {
public:
    UinputSink(std::unique_ptr<UinputDevice> keyboard, std::unique_ptr<UinputDevice> mouse, DebugLine debug)
        : keyboard_(std::move(keyboard)), mouse_(std::move(mouse)), debug_(std::move(debug)) {}

    void Key(std::uint16_t code, std::int32_t value) override { keyboard_->Add(EV_KEY, code, value); }
    void Move(std::int32_t dx, std::int32_t dy) override {
        if (dx != 0) mouse_->Add(EV_REL, REL_X, dx);
        if (dy != 0) mouse_->Add(EV_REL, REL_Y, dy);
    }
    void Button(std::uint16_t code, bool pressed) override { mouse_->Add(EV_KEY, code, pressed ? 1 : 0); }
    // A virtual keyboard has only the keys of the layout the desktop applies.
    bool Character(std::uint32_t, bool) override { return false; }
    void Sync() override {
        if (!keyboard_->Flush()) Report("keyboard");
        if (!mouse_->Flush()) Report("mouse");
    }

private:
    void Report(const char* device) {
        if (debug_) debug_(std::string("input: write to the uinput ") + device + " failed: " + std::strerror(errno));
    }

    std::unique_ptr<UinputDevice> keyboard_;
    std::unique_ptr<UinputDevice> mouse_;
    DebugLine debug_;
};

bool SetUpKeyboard(UinputDevice& device, std::string* error) {
    if (!device.Set(UI_SET_EVBIT, EV_KEY, error)) return false;
    for (std::uint16_t key : AllMappedEvdevKeys()) {
        if (!device.Set(UI_SET_KEYBIT, key, error)) return false;
    }
    return device.Create(kUinputKeyboardName, kKeyboardProduct, error);
}

bool SetUpMouse(UinputDevice& device, std::string* error) {
    if (!device.Set(UI_SET_EVBIT, EV_KEY, error) || !device.Set(UI_SET_EVBIT, EV_REL, error)) return false;
    for (std::uint16_t button : kMouseButtons) {
        if (!device.Set(UI_SET_KEYBIT, button, error)) return false;
    }
    if (!device.Set(UI_SET_RELBIT, REL_X, error) || !device.Set(UI_SET_RELBIT, REL_Y, error)) return false;
    return device.Create(kUinputMouseName, kMouseProduct, error);
}

UniqueFd OpenUinput() { return UniqueFd(::open(kUinputPath, O_WRONLY | O_CLOEXEC)); }

}  // namespace

UinputIoctl KernelUinputIoctl() {
    return [](int fd, unsigned long request, std::uintptr_t arg) { return ::ioctl(fd, request, arg); };
}

bool UinputAvailable() { return OpenUinput().Valid(); }

std::unique_ptr<IInput> CreateUinputInput(UniqueFd keyboard, UniqueFd mouse, UinputIoctl ioctl, ILevel3Source* level3,
                                          DebugLine debug, std::string* error) {
    auto keyboardDevice = std::make_unique<UinputDevice>(std::move(keyboard), ioctl);
    auto mouseDevice = std::make_unique<UinputDevice>(std::move(mouse), ioctl);
    if (!SetUpKeyboard(*keyboardDevice, error) || !SetUpMouse(*mouseDevice, error)) return nullptr;
    auto sink = std::make_unique<UinputSink>(std::move(keyboardDevice), std::move(mouseDevice), debug);
    return std::make_unique<EvdevInput>(std::move(sink), level3, std::move(debug));
}

std::unique_ptr<IEvdevSink> OpenUinputSink(DebugLine debug, std::string* error) {
    UniqueFd keyboard = OpenUinput();
    UniqueFd mouse = OpenUinput();
    if (!keyboard || !mouse) {
        if (error) *error = std::string("cannot open ") + kUinputPath + ": " + std::strerror(errno);
        return nullptr;
    }
    auto keyboardDevice = std::make_unique<UinputDevice>(std::move(keyboard), KernelUinputIoctl());
    auto mouseDevice = std::make_unique<UinputDevice>(std::move(mouse), KernelUinputIoctl());
    if (!SetUpKeyboard(*keyboardDevice, error) || !SetUpMouse(*mouseDevice, error)) return nullptr;
    return std::make_unique<UinputSink>(std::move(keyboardDevice), std::move(mouseDevice), std::move(debug));
}

std::unique_ptr<IInput> OpenUinputInput(ILevel3Source* level3, DebugLine debug, std::string* error) {
    UniqueFd keyboard = OpenUinput();
    UniqueFd mouse = OpenUinput();
    if (!keyboard || !mouse) {
        if (error) *error = std::string("cannot open ") + kUinputPath + ": " + std::strerror(errno);
        return nullptr;
    }
    return CreateUinputInput(std::move(keyboard), std::move(mouse), KernelUinputIoctl(), level3, std::move(debug),
                             error);
}

}  // namespace zel::posix
