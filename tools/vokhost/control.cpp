/*
 * Serves framed requests from local peers over a Unix socket: a request either goes to the \\.\VOK
 * device through a UserFile or is answered with a text from the Views callback. start() makes the
 * socket file and launches one acceptor thread, which checks the peer's user, limits the number of
 * connections and gives an accepted one its own thread in serve(). The threads share State, whose
 * connection list, counter and stop flag are guarded by one mutex. The destructor ends the
 * acceptor first, then the connections, and then closes the descriptors and removes the socket
 * file.
 */
#include "control.h"

#include <platform/io.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace vokhost {

using namespace vok::control;

namespace {

// Connections served at once; one more is told so and closed.
constexpr std::size_t kMaxConnections = 8;
// A connection silent this long between or inside frames is closed.
constexpr int kIdleSeconds = 30;

// Reads errno when called, so no other system call may come between the failure and this.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fillAddress(const std::string& path, sockaddr_un* address)
{
    // The zeroes also supply the terminating null, which the memcpy below does not copy.
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The >= keeps room for that null. An empty path would bind an abstract name on Linux, with no
    // file behind it.
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// Whether something answers on the socket at `address`.
bool someoneListens(const sockaddr_un& address)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // A socket file whose listener is gone refuses the connection, which tells a stale one from
    // one in use.
    const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return answered;
}

std::vector<std::uint8_t> textPayload(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// Lives on the heap behind the server's unique_ptr, so the plain pointers its threads hold stay
// good until the destructor has joined them.
struct ControlServer::State {
    Views views;
    int listener = -1;
    // One byte written to [1] wakes the acceptor's poll on [0]; -1 marks an end that was not made
    // and must not be closed.
    int stopPipe[2] = {-1, -1};
    dev_t device = 0;  // the socket file made, removed only while it is still ours
    ino_t inode = 0;
    std::thread acceptor;

    // The descriptor is closed by whoever joins the thread, not by serve(), so its number cannot
    // be reused while the destructor may still shut it down.
    struct Connection {
        int fd;
        unsigned number;
        std::thread thread;
        bool done = false;  // guarded by lock
    };
    std::mutex lock;
    // A list, because serve() keeps a pointer to its element while others are added and erased
    // around it.
    std::list<Connection> connections;  // guarded by lock
    unsigned served = 0;                // guarded by lock
    bool stopping = false;              // guarded by lock

    void acceptLoop();
    void serve(Connection* connection);
    // Joins the connections that have ended. Caller holds lock.
    void reapEnded();
};

namespace {

// Answers one well-formed request. Sets *fatal (and answers the message)
// when the frame is malformed for its type.
struct Answer {
    FrameType type;
    std::vector<std::uint8_t> payload;
    // Ends the connection once the answer is sent; an Error without it leaves the connection open
    // for the next request.
    bool fatal = false;
};

// The request is a code word, an output length word and then the input, so a payload of 12 bytes
// carries 4 of input. The answer is a status word, a returned-count word and the output. A failed
// open is reported as the status, in an ordinary answer.
Answer deviceControl(const Frame& frame, platform::io::UserFile* file)
{
    if (frame.payload.size() < 8)
        return {FrameType::Error,
                textPayload("a device-control request needs at least 8 bytes, this one has " +
                            std::to_string(frame.payload.size())),
                true};
    const std::uint32_t code = getWord(frame.payload, 0);
    const std::uint32_t outputLength = getWord(frame.payload, 4);
    // Checked before the output buffer is allocated, since the length is the peer's word. The
    // frame itself is well formed, so the connection stays open.
    if (outputLength > kMaxBuffer)
        return {FrameType::Error,
                textPayload("an output buffer of " + std::to_string(outputLength) + " bytes is over the limit of " +
                            std::to_string(kMaxBuffer))};
    NTSTATUS status = STATUS_SUCCESS;
    if (!file->isOpen()) status = file->open("\\\\.\\VOK");
    ULONG returned = 0;
    std::vector<std::uint8_t> output(outputLength);
    if (NT_SUCCESS(status)) {
        std::vector<std::uint8_t> input(frame.payload.begin() + 8, frame.payload.end());
        status = file->deviceControl(code, input.empty() ? nullptr : input.data(), ULONG(input.size()),
                                     output.empty() ? nullptr : output.data(), outputLength, &returned);
        // The insert below copies this many bytes out of output, and a larger count would run past
        // its end.
        if (returned > outputLength) returned = outputLength;  // never more than was asked for
    }
    Answer answer{FrameType::DeviceControlAnswer, {}};
    putWord(answer.payload, std::uint32_t(status));
    putWord(answer.payload, returned);
    answer.payload.insert(answer.payload.end(), output.begin(), output.begin() + returned);
    return answer;
}

Answer view(const Frame& frame, const ControlServer::Views& views)
{
    if (frame.payload.size() != 4)
        return {FrameType::Error,
                textPayload("a view request has 4 bytes, this one has " + std::to_string(frame.payload.size())), true};
    const std::uint32_t which = getWord(frame.payload, 0);
    // Calling an empty std::function would throw, so a server without views answers as for an
    // unknown view.
    std::optional<std::string> text = views ? views(HostView(which)) : std::nullopt;
    if (!text) return {FrameType::Error, textPayload("this vokhost has no view " + std::to_string(which))};
    if (text->size() > kMaxPayload) {
        // The note appended below is 26 bytes long, so the 32 given up here keep the whole within
        // the limit.
        text->resize(kMaxPayload - 32);
        *text += "\n(cut at the frame limit)\n";
    }
    return {FrameType::ViewAnswer, textPayload(*text)};
}

}  // namespace

// Body of a connection's thread: one request, one answer, in order. The lock is not held while a
// request runs, so a slow one does not hold up the other connections.
void ControlServer::State::serve(Connection* connection)
{
    const int fd = connection->fd;
    platform::io::UserFile file;  // \\.\VOK, opened by the first device-control request
    for (;;) {
        Frame frame;
        if (std::optional<ReadFailure> failure = readFrame(fd, &frame)) {
            // An ordinary hang-up ends the loop silently; other failures are logged and told to
            // the peer as well.
            if (failure->error != ReadError::Closed) {
                std::fprintf(stderr, "vokhost: control connection %u: %s; closed\n", connection->number,
                             failure->message.c_str());
                writeFrame(fd, FrameType::Error, textPayload(failure->message));
            }
            break;
        }
        Answer answer;
        if (frame.type == FrameType::DeviceControl) {
            answer = deviceControl(frame, &file);
        } else if (frame.type == FrameType::View) {
            answer = view(frame, views);
        } else {
            char type[8];
            std::snprintf(type, sizeof type, "0x%04X", unsigned(frame.type));
            answer = {FrameType::Error, textPayload(std::string("unknown frame type ") + type), true};
        }
        if (answer.fatal)
            std::fprintf(stderr, "vokhost: control connection %u: %.*s; closed\n", connection->number,
                         int(answer.payload.size()), reinterpret_cast<const char*>(answer.payload.data()));
        if (!writeFrame(fd, answer.type, answer.payload) || answer.fatal) break;
    }
    // The device file is closed before done is set, so a joined connection has no device file left
    // open.
    file.close();
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard guard(lock);
    connection->done = true;
}

// Runs when a new connection is about to be added, so an ended one keeps its thread object and
// descriptor until then or until the destructor.
void ControlServer::State::reapEnded()
{
    for (auto it = connections.begin(); it != connections.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        // Cannot deadlock although the lock is held: serve() sets done under the same lock, so
        // once done is seen here that thread has released it and needs it no more.
        it->thread.join();
        ::close(it->fd);
        it = connections.erase(it);
    }
}

void ControlServer::State::acceptLoop()
{
    for (;;) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "vokhost: control socket: %s; no longer served\n", std::strerror(errno));
            return;
        }
        // Looked at before the listener, so a stop wins over connections still waiting to be
        // accepted.
        if (waits[1].revents != 0) return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the peer left before it was taken
        ucred peer{};
        socklen_t peerLength = sizeof peer;
        // The kernel supplies these credentials from the time of the connect, so they do not rest
        // on anything the peer sends.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
            (peer.uid != ::geteuid() && peer.uid != 0)) {
            writeFrame(fd, FrameType::Error, textPayload("refused: this vokhost serves only its own user"));
            ::close(fd);
            continue;
        }
        // Makes blocked reads and writes fail after this time. It also bounds the busy answer
        // below, which is written with the lock held.
        const timeval idle{kIdleSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
        std::lock_guard guard(lock);
        // Frees the places of ended connections before they are counted.
        reapEnded();
        if (stopping || connections.size() >= kMaxConnections) {
            writeFrame(fd, FrameType::Error,
                       textPayload("busy: " + std::to_string(kMaxConnections) + " connections are served already"));
            ::close(fd);
            continue;
        }
        // The lock is held until the thread is stored in its element, so a serve() that ends at
        // once waits before setting done, and reapEnded does not meet an element without its
        // thread.
        Connection& c = connections.emplace_back(Connection{fd, ++served, {}});
        c.thread = std::thread([this, &c] { serve(&c); });
    }
}

ControlServer::ControlServer(std::string path, std::unique_ptr<State> state)
    : path_(std::move(path)), state_(std::move(state))
{
}

std::unique_ptr<ControlServer> ControlServer::start(const std::string& path, Views views, std::string* error)
{
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        *error = path.empty() ? "the control socket needs a path"
                              : "the control socket path is longer than " +
                                    std::to_string(sizeof address.sun_path - 1) + " bytes: " + path;
        return nullptr;
    }
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link at this path is refused as not being a
    // socket.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = path + " exists and is not a socket; it is left as it is";
            return nullptr;
        }
        if (someoneListens(address)) {
            *error = path + " is served by another process already";
            return nullptr;
        }
        // A socket nobody listens on is what a vokhost that did not end
        // cleanly leaves: replace it.
        if (::unlink(path.c_str()) != 0) {
            *error = errnoText("cannot remove the stale socket " + path);
            return nullptr;
        }
    } else if (errno != ENOENT) {
        *error = errnoText(path);
        return nullptr;
    }

    auto state = std::make_unique<State>();
    state->views = std::move(views);
    state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listener < 0) {
        *error = errnoText("cannot make a socket");
        return nullptr;
    }
    // Owner-only from the moment the file exists: the mask is set around
    // bind, since a socket's mode cannot be set before it has a file.
    const mode_t savedMask = ::umask(0177);
    const int bound = ::bind(state->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindErrno = errno;
    ::umask(savedMask);
    struct stat made {};
    // The chain stops at the first step that fails, leaving that step's errno for the message. The
    // lstat records which file was made, for the destructor to compare.
    if (bound != 0 || ::lstat(path.c_str(), &made) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(state->listener, 16) != 0 || ::pipe2(state->stopPipe, O_CLOEXEC) != 0) {
        if (bound != 0) errno = bindErrno;
        *error = errnoText("cannot serve the control socket " + path);
        // Without a successful bind the file at this path is not ours to remove.
        if (bound == 0) ::unlink(path.c_str());
        ::close(state->listener);
        for (int fd : state->stopPipe)
            if (fd >= 0) ::close(fd);
        return nullptr;
    }
    state->device = made.st_dev;
    state->inode = made.st_ino;
    // The unique_ptr is moved into the server below, but the object it points to stays where it
    // is.
    State* s = state.get();
    state->acceptor = std::thread([s] { s->acceptLoop(); });
    return std::unique_ptr<ControlServer>(new ControlServer(path, std::move(state)));
}

ControlServer::~ControlServer()
{
    State& s = *state_;
    const char stop = 1;
    if (::write(s.stopPipe[1], &stop, 1) < 0) { /* the acceptor also ends on poll errors */ }
    // With the acceptor gone nothing adds to or erases from the list, so it can be walked without
    // the lock further down.
    s.acceptor.join();
    {
        std::lock_guard guard(s.lock);
        s.stopping = true;
        // Wakes each connection's reader; a request in progress (detach-all
        // waits up to ten seconds) finishes first.
        for (auto& c : s.connections) ::shutdown(c.fd, SHUT_RDWR);
    }
    // Joined outside the lock, because each serve() takes it to set done before it returns.
    for (auto& c : s.connections) c.thread.join();
    for (auto& c : s.connections) ::close(c.fd);
    s.connections.clear();
    ::close(s.listener);
    ::close(s.stopPipe[0]);
    ::close(s.stopPipe[1]);
    struct stat now {};
    // Another process may have put its own socket at this path meanwhile; device and inode tell
    // whether the file is still the one made in start().
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == s.device && now.st_ino == s.inode) ::unlink(path_.c_str());
}

}  // namespace vokhost
