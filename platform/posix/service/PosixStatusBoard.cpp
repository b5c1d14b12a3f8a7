#include "platform/posix/service/PosixStatusBoard.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace zel::posix {
namespace {

struct SpanUnit {
    std::int64_t seconds;
    const char* name;
};
constexpr SpanUnit kSpanUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};

}  // namespace

std::string SpanText(std::chrono::seconds span) {
    std::int64_t left = span.count() < 0 ? 0 : span.count();
    std::string text;
    int shown = 0;
    for (const SpanUnit& unit : kSpanUnits) {
        const std::int64_t count = left / unit.seconds;
        left %= unit.seconds;
        if (count == 0 && shown == 0 && unit.seconds != 1) continue;
        if (shown > 0 && count == 0) break;
        text += (text.empty() ? "" : " ") + std::to_string(count) + " " + unit.name;
        if (++shown == 2) break;
    }
    return text;
}

std::string WallTimeText(PosixStatusBoard::TimePoint when) {
    const time_t seconds = std::chrono::system_clock::to_time_t(when);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[64];
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return "an unknown time";
    return text;
}

PosixStatusBoard::PosixStatusBoard(TimePoint started) : started_(started) {
    listening_.since = started;
    connected_.since = started;
}

void PosixStatusBoard::Change(Since& entry, std::string_view text, TimePoint now) {
    if (entry.text == text) return;
    entry.text = std::string(text);
    entry.since = now;
}

void PosixStatusBoard::DriverState(std::string_view path, bool open) {
    const TimePoint now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    for (Driver& driver : drivers_) {
        if (driver.path != path) continue;
        if (driver.open != open) {
            driver.open = open;
            driver.since = now;
        }
        return;
    }
    drivers_.push_back({std::string(path), open, now});
}

void PosixStatusBoard::PeerListening(std::string_view where) {
    const TimePoint now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    Change(listening_, where, now);
}

void PosixStatusBoard::PeerConnected(std::string_view from) {
    const TimePoint now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    Change(connected_, from, now);
}

void PosixStatusBoard::KeyPassed() {
    std::lock_guard lock(mutex_);
    ++keys_;
}

std::string PosixStatusBoard::Describe(const std::string& settingsPath, const std::string& input, TimePoint now) const {
    auto ago = [&](TimePoint since) {
        return WallTimeText(since) + " (" + SpanText(std::chrono::duration_cast<std::chrono::seconds>(now - since)) +
               " ago)";
    };
    std::string lines;
    auto line = [&](const std::string& text) { lines += "detail " + text + "\n"; };
    line("pid: " + std::to_string(getpid()));
    line("up: " + SpanText(std::chrono::duration_cast<std::chrono::seconds>(now - started_)) + ", since " +
         WallTimeText(started_));
    if (settingsPath.empty()) {
        line("settings file: none (every value at its default)");
    } else {
        const bool readable = access(settingsPath.c_str(), R_OK) == 0;
        line("settings file: " + settingsPath + (readable ? "" : " (cannot be read now: the values in force stay)"));
    }
    line("input: " + (input.empty() ? std::string("not chosen yet") : input));
    std::lock_guard lock(mutex_);
    for (const Driver& driver : drivers_) {
        line("driver " + driver.path + ": " + (driver.open ? "open" : "not open") + " since " + ago(driver.since));
    }
    if (!connected_.text.empty()) {
        line("peer: connected from " + connected_.text + " since " + ago(connected_.since));
    } else if (!listening_.text.empty()) {
        line("peer: listening on " + listening_.text + " since " + ago(listening_.since));
    } else {
        line("peer: not listening (the event log says why) since " + ago(listening_.since));
    }
    line("key events since start: " + std::to_string(keys_));
    return lines;
}

}  // namespace zel::posix
