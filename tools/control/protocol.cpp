#include "protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vok::control {

namespace {

// Reads exactly `length` bytes. Answers the bytes read before the stream
// ended (length on success) or -1 on an error.
long readFully(int fd, std::uint8_t* into, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::recv(fd, into + done, length - done, 0);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return long(done);
}

bool writeFully(int fd, const std::uint8_t* from, std::size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL: a peer gone is an answer, not a SIGPIPE.
        const ssize_t n = ::send(fd, from, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        from += n;
        length -= std::size_t(n);
    }
    return true;
}

std::uint16_t getHalf(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t getWordAt(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

void putWord(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

std::uint32_t getWord(const std::vector<std::uint8_t>& in, std::size_t offset) { return getWordAt(in.data() + offset); }

std::optional<ReadFailure> readFrame(int fd, Frame* frame)
{
    std::uint8_t header[kHeaderSize];
    const long got = readFully(fd, header, sizeof header);
    if (got < 0) return ReadFailure{ReadError::Io, std::string("cannot read: ") + std::strerror(errno)};
    if (got == 0) return ReadFailure{ReadError::Closed, "connection closed"};
    if (got < long(sizeof header))
        return ReadFailure{ReadError::Truncated, "the frame header ends after " + std::to_string(got) + " of " +
                                                     std::to_string(kHeaderSize) + " bytes"};
    if (getWordAt(header) != kMagic) return ReadFailure{ReadError::BadMagic, "not a control frame (wrong magic)"};
    const std::uint16_t version = getHalf(header + 4);
    if (version != kProtocolVersion)
        return ReadFailure{ReadError::BadVersion, "protocol version " + std::to_string(version) +
                                                      " is not spoken here (version " +
                                                      std::to_string(kProtocolVersion) + ")"};
    const std::uint32_t length = getWordAt(header + 8);
    if (length > kMaxPayload)
        return ReadFailure{ReadError::TooLong, "a payload of " + std::to_string(length) + " bytes is over the limit of " +
                                                   std::to_string(kMaxPayload)};
    frame->type = FrameType(getHalf(header + 6));
    frame->payload.resize(length);
    const long body = readFully(fd, frame->payload.data(), length);
    if (body < 0) return ReadFailure{ReadError::Io, std::string("cannot read: ") + std::strerror(errno)};
    if (body < long(length))
        return ReadFailure{ReadError::Truncated, "the payload ends after " + std::to_string(body) + " of " +
                                                     std::to_string(length) + " bytes"};
    return std::nullopt;
}

bool writeFrame(int fd, FrameType type, const std::vector<std::uint8_t>& payload)
{
    if (payload.size() > kMaxPayload) return false;
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + payload.size());
    putWord(out, kMagic);
    out.push_back(std::uint8_t(kProtocolVersion));
    out.push_back(std::uint8_t(kProtocolVersion >> 8));
    out.push_back(std::uint8_t(std::uint16_t(type)));
    out.push_back(std::uint8_t(std::uint16_t(type) >> 8));
    putWord(out, std::uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return writeFully(fd, out.data(), out.size());
}

}  // namespace vok::control
