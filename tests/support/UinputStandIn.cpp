// A stand-in for the kernel's uinput device, as a preloaded library, for
// machines without /dev/uinput:
//   LD_PRELOAD=libzel_uinput_standin.so ZEL_UINPUT_STANDIN=FILE zelservice --input uinput
// Opening "/dev/uinput" opens FILE instead (appending, made if missing), so
// each device's written input events land there in order. The set-up
// requests on such a descriptor (event and key bits, the device set-up,
// create and destroy) succeed as the kernel's do when they are valid; the
// create fails with EINVAL before a set-up, as the kernel's does, and any
// other request fails with EINVAL. Without ZEL_UINPUT_STANDIN nothing is
// changed.
// The fortified inline wrappers of open would stand in the way of the
// definitions below.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kDevice = "/dev/uinput";
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr int kMaxFd = 4096;

enum : unsigned char { kNotOurs = 0, kOpened, kSetUp, kCreated };
std::atomic<unsigned char> g_devices[kMaxFd];

using OpenFn = int (*)(const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

template <class Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool Ours(int fd) { return fd >= 0 && fd < kMaxFd && g_devices[fd].load() != kNotOurs; }

int OpenStandIn(OpenFn real, const char* path, int flags, int mode) {
    const char* file = std::getenv("ZEL_UINPUT_STANDIN");
    if (file == nullptr || *file == '\0' || path == nullptr || std::strcmp(path, kDevice) != 0) {
        return real(path, flags, mode);
    }
    const int fd = real(file, kOpenFlags, 0600);
    if (fd >= kMaxFd) {
        Next<CloseFn>("close")(fd);
        errno = EMFILE;
        return -1;
    }
    if (fd >= 0) g_devices[fd].store(kOpened);
    return fd;
}

int ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

// The highest bit a UI_SET_*BIT request may set; 0 for other requests.
unsigned long BitLimit(unsigned long request) {
    switch (request) {
        case UI_SET_EVBIT:
            return EV_MAX;
        case UI_SET_KEYBIT:
            return KEY_MAX;
        case UI_SET_RELBIT:
            return REL_MAX;
        default:
            return 0;
    }
}

// The requests the daemon's uinput sink makes, answered as the kernel does.
int DeviceRequest(int fd, unsigned long request, unsigned long arg) {
    std::atomic<unsigned char>& device = g_devices[fd];
    switch (request) {
        case UI_SET_EVBIT:
        case UI_SET_KEYBIT:
        case UI_SET_RELBIT:
            if (arg > BitLimit(request)) break;
            return device.load() == kCreated ? (errno = EINVAL, -1) : 0;
        case UI_DEV_SETUP:
            if (arg == 0) {
                errno = EFAULT;
                return -1;
            }
            if (device.load() == kCreated) break;
            device.store(kSetUp);
            return 0;
        case UI_DEV_CREATE:
            if (device.load() != kSetUp) break;
            device.store(kCreated);
            return 0;
        case UI_DEV_DESTROY:
            if (device.load() != kCreated) break;
            device.store(kOpened);
            return 0;
        default:
            break;
    }
    errno = EINVAL;
    return -1;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = ModeOf(flags, args);
    va_end(args);
    static const OpenFn real = Next<OpenFn>("open");
    return OpenStandIn(real, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int mode = ModeOf(flags, args);
    va_end(args);
    static const OpenFn real = Next<OpenFn>("open64");
    return OpenStandIn(real, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    const unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    if (Ours(fd)) return DeviceRequest(fd, request, arg);
    static const IoctlFn real = Next<IoctlFn>("ioctl");
    return real(fd, request, arg);
}

int close(int fd) {
    if (fd >= 0 && fd < kMaxFd) g_devices[fd].store(kNotOurs);
    static const CloseFn real = Next<CloseFn>("close");
    return real(fd);
}

}  // extern "C"
