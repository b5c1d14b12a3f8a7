// The device protocol spoken on a Unix socket that stands for a pendant
// driver (a device entry in the --devices folder that is a socket).
//
// The service connects once per open; closing the connection closes the
// handle. Both sides send messages on the byte stream, each
//   u32 payload length (little-endian) | u8 type | payload
// with these types:
//   kFrame         both ways. Driver to service: the bytes one read delivers
//                  (a pendant frame; fewer bytes make a short read). Service
//                  to driver: one frame the service writes.
//   kControl       service to driver: u32 sequence, u32 control code,
//                  u32 output size, then the input bytes.
//   kControlReply  driver to service: u32 sequence (as asked), u32 status
//                  (0: success, else the error code the control fails
//                  with), u32 bytes returned, then the output bytes.
//   kStandingAnswer driver to service, at any time: u32 control code, u32
//                  status, then at most kMaxStandingOutput output bytes. From
//                  then on the service answers a control of that code that
//                  has no input and room for the output from this, without
//                  asking: a driver pushes a value that changes rarely and is
//                  asked often (the CAN driver its address count) whenever it
//                  changes. The code alone (4 bytes) withdraws it; a new
//                  connection starts with none. A driver that never pushes
//                  is asked every control, as before this message existed; a
//                  service older than it takes it for a protocol error, so a
//                  driver pushes only to a service of this protocol.
// All numbers are little-endian. A driver that goes away closes the
// connection: the outstanding read fails and the handle is dead. A message
// longer than kMaxPayload, or of an unknown type, is a protocol error that
// kills the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zel::posix::devproto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFrame = 1;
inline constexpr std::uint8_t kControl = 2;
inline constexpr std::uint8_t kControlReply = 3;
inline constexpr std::uint8_t kStandingAnswer = 4;

// The most output bytes a standing answer may carry; a longer one is not
// used (its control is asked again).
inline constexpr std::uint32_t kMaxStandingOutput = 16;

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::uint32_t kMaxPayload = 4u << 20;  // room for the largest address list

struct Message {
    std::uint8_t type = 0;
    Bytes payload;
};

inline void PutU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

inline std::uint32_t GetU32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

inline Bytes Encode(std::uint8_t type, const void* payload, std::size_t size) {
    Bytes out;
    out.reserve(kHeaderSize + size);
    PutU32(out, static_cast<std::uint32_t>(size));
    out.push_back(type);
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    out.insert(out.end(), bytes, bytes + size);
    return out;
}

inline Bytes EncodeControl(std::uint32_t sequence, std::uint32_t code, std::uint32_t outSize, const void* in,
                           std::size_t inSize) {
    Bytes payload;
    PutU32(payload, sequence);
    PutU32(payload, code);
    PutU32(payload, outSize);
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    if (bytes != nullptr) {
        payload.insert(payload.end(), bytes, bytes + inSize);
    }
    return Encode(kControl, payload.data(), payload.size());
}

inline Bytes EncodeReply(std::uint32_t sequence, std::uint32_t status, std::uint32_t returned, const Bytes& output) {
    Bytes payload;
    PutU32(payload, sequence);
    PutU32(payload, status);
    PutU32(payload, returned);
    payload.insert(payload.end(), output.begin(), output.end());
    return Encode(kControlReply, payload.data(), payload.size());
}

// A standing answer for `code`: the control succeeds (status 0) or fails
// with `status`, returning `output`.
inline Bytes EncodeStandingAnswer(std::uint32_t code, std::uint32_t status, const Bytes& output) {
    Bytes payload;
    PutU32(payload, code);
    PutU32(payload, status);
    payload.insert(payload.end(), output.begin(), output.end());
    return Encode(kStandingAnswer, payload.data(), payload.size());
}

// Withdraws the standing answer for `code`: its controls are asked again.
inline Bytes EncodeWithdrawAnswer(std::uint32_t code) {
    Bytes payload;
    PutU32(payload, code);
    return Encode(kStandingAnswer, payload.data(), payload.size());
}

// Splits a byte stream into messages.
class Parser {
public:
    void Feed(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + size);
    }
    // The next whole message; false when none is complete yet or the stream
    // is broken (Failed()).
    bool Next(Message& message) {
        if (failed_ || buffer_.size() < kHeaderSize) {
            return false;
        }
        const std::uint32_t length = GetU32(buffer_.data());
        const std::uint8_t type = buffer_[4];
        if (length > kMaxPayload || type < kFrame || type > kStandingAnswer) {
            failed_ = true;
            return false;
        }
        if (buffer_.size() < kHeaderSize + length) {
            return false;
        }
        message.type = type;
        message.payload.assign(buffer_.begin() + kHeaderSize, buffer_.begin() + kHeaderSize + length);
        buffer_.erase(buffer_.begin(), buffer_.begin() + kHeaderSize + length);
        return true;
    }
    bool Failed() const { return failed_; }

private:
    Bytes buffer_;
    bool failed_ = false;
};

// A control request as the driver side reads it.
struct ControlRequest {
    std::uint32_t sequence = 0;
    std::uint32_t code = 0;
    std::uint32_t outSize = 0;
    Bytes input;
};

inline bool DecodeControl(const Message& message, ControlRequest& request) {
    if (message.type != kControl || message.payload.size() < 12) {
        return false;
    }
    const std::uint8_t* p = message.payload.data();
    request.sequence = GetU32(p);
    request.code = GetU32(p + 4);
    request.outSize = GetU32(p + 8);
    request.input.assign(message.payload.begin() + 12, message.payload.end());
    return true;
}

struct ControlReply {
    std::uint32_t sequence = 0;
    std::uint32_t status = 0;
    std::uint32_t returned = 0;
    Bytes output;
};

inline bool DecodeReply(const Message& message, ControlReply& reply) {
    if (message.type != kControlReply || message.payload.size() < 12) {
        return false;
    }
    const std::uint8_t* p = message.payload.data();
    reply.sequence = GetU32(p);
    reply.status = GetU32(p + 4);
    reply.returned = GetU32(p + 8);
    reply.output.assign(message.payload.begin() + 12, message.payload.end());
    return true;
}

// Device controls on a character device: one ioctl with this record, so a
// Linux driver can answer the same control codes.
struct CharDeviceControl {
    std::uint32_t code;
    std::uint32_t inSize;
    std::uint32_t outSize;
    std::uint32_t bytesReturned;  // set by the driver
    std::uint64_t in;             // user address of the input bytes
    std::uint64_t out;            // user address of the output buffer
};

}  // namespace zel::posix::devproto
