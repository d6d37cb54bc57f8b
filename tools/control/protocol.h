// The control socket's framing, spoken by vokhost (which serves the control
// device \\.\VOK through it) and vokctl (which asks).
//
// A frame is a 12-byte header, little-endian, followed by its payload:
//
//     offset 0   magic    "VOKC"
//     offset 4   version  16 bits, kProtocolVersion
//     offset 6   type     16 bits, a FrameType
//     offset 8   length   32 bits, payload bytes, at most kMaxPayload
//
// Requests and their answers:
//
//   DeviceControl  code (32), output length (32), input bytes
//                  -> DeviceControlAnswer: NTSTATUS (32), information (32),
//                     the output bytes the driver reported
//   View           view (32, a HostView)
//                  -> ViewAnswer: the view as UTF-8 text
//   any request the host refuses (an unknown view, an output length over
//   the limit) -> Error: a UTF-8 message; the connection stays open.
//
// A frame that cannot be read (wrong magic, another version, a length over
// the limit, an unknown type, a payload too short for its type, the peer
// closing in the middle) ends the connection: the host sends an Error frame
// saying why and closes it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vok::control {

constexpr std::uint32_t kMagic = 0x434B4F56;  // "VOKC" as it reads in memory
constexpr std::uint16_t kProtocolVersion = 1;
constexpr std::size_t kHeaderSize = 12;
// The largest payload either side sends or accepts.
constexpr std::uint32_t kMaxPayload = 64 * 1024;
// The largest input or output buffer of a device-control request.
constexpr std::uint32_t kMaxBuffer = kMaxPayload - 8;

enum class FrameType : std::uint16_t {
    DeviceControl = 1,
    View = 2,
    DeviceControlAnswer = 0x8001,
    ViewAnswer = 0x8002,
    Error = 0xFFFF,
};

// The host's own views, served by vokhost rather than by the driver.
enum class HostView : std::uint32_t {
    Plugins = 1,   // each registered plugin: name, pool tag, service, interface version, attachments
    Bindings = 2,  // each Binding the driver holds
    Order = 3,     // per adapter and direction, the attachments in the order a packet meets them
    Counters = 4,  // per plugin, what it decided
};

struct Frame {
    FrameType type;
    std::vector<std::uint8_t> payload;
};

// Why a read ended without a frame. Closed: the peer closed between frames.
enum class ReadError { Closed, Truncated, BadMagic, BadVersion, TooLong, Io };
struct ReadFailure {
    ReadError error;
    std::string message;  // for the log and the Error frame
};

// Reads one whole frame from a connected stream socket. The type is not
// checked here: an unknown type is the reader's to refuse.
std::optional<ReadFailure> readFrame(int fd, Frame* frame);
// Writes one frame; answers false when the peer is gone or the payload is
// over the limit.
bool writeFrame(int fd, FrameType type, const std::vector<std::uint8_t>& payload);

// Little-endian words in payloads.
void putWord(std::vector<std::uint8_t>& out, std::uint32_t value);
std::uint32_t getWord(const std::vector<std::uint8_t>& in, std::size_t offset);

}  // namespace vok::control
