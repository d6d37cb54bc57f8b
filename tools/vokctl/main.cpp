// vokctl: the user-mode control tool of VOK. It reaches the control device
// \\.\VOK of a running vokhost through the host's control socket
// (vokhost --control PATH) and asks it what a control tool asks a driver:
// its versions, the plugins registered, the removal request; and the host's
// own views: bindings, the effective order, per-plugin counters.
//
// Exit status (the README lists them):
// Subcommands: version, plugins, detach-all, bindings, order, counters.
//
//   0  answered
//   1  the driver refused the request, or its control device is gone
//   2  no vokhost listens at the path
//   3  the connection broke or the answer could not be understood
//   64 the command line cannot be used
#include <CLI/CLI.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "protocol.h"

namespace {

using namespace vok::control;

// A Failure carries one of these numbers up to main, which returns it unchanged as the process's
// exit status. Scripts see the numbers, so a new outcome needs a new value rather than a
// renumbering.
enum ExitStatus : int { ExitAnswered = 0, ExitRefused = 1, ExitNoHost = 2, ExitBroken = 3, ExitUsage = 64 };

// The control device's requests (METHOD_BUFFERED, any access, device type 0x22).
constexpr std::uint32_t kDetachAll = 0x222010;
// The codes follow the CTL_CODE layout: device type shifted left by 16, function by 2, and zero
// bits for buffered method and any access. Here (0x22 << 16) | (0x806 << 2) gives 0x222018.
constexpr std::uint32_t kDriverVersion = 0x222018;
constexpr std::uint32_t kInterfaceVersion = 0x22201C;
constexpr std::uint32_t kPluginCount = 0x222020;

constexpr std::uint32_t kStatusSuccess = 0x00000000;
// To detachAll this is an ordinary answer, not a refusal. The other commands go through
// expectData, which accepts nothing but success.
constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;

// Builds the text for error messages: a status in the table gives its name and number, as in
// "STATUS_ACCESS_DENIED (0xC0000022)", and one outside it gives the bare number, as in
// "0xC0000005".
std::string statusText(std::uint32_t status)
{
    struct Name {
        std::uint32_t status;
        const char* name;
    };
    static const Name names[] = {
        {0x00000000, "STATUS_SUCCESS"},           {0xC0000001, "STATUS_UNSUCCESSFUL"},
        {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"}, {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
        {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},  {0xC00000BB, "STATUS_NOT_SUPPORTED"},
        {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"}, {0xC0000022, "STATUS_ACCESS_DENIED"},
    };
    // The longest text is "0x" and eight digits, ten characters and the terminating zero, so 16
    // bytes are enough.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", status);
    for (const Name& n : names)
        if (n.status == status) return std::string(n.name) + " (" + code + ")";
    return code;
}

// Thrown up to main with the exit status and the message to print.
struct Failure {
    int status;
    std::string message;
};

// One connected socket to the host, for the length of one command. Requests go strictly one at a
// time: exchange writes a frame and blocks until its answer is read, so answers need no numbering
// to be matched to their requests. Failures leave as a Failure, so the callers handle only good
// answers.
class Connection {
public:
    explicit Connection(const std::string& path) : path_(path)
    {
        // Zeroed in full, because the copy below leaves out the path's terminating zero and relies
        // on the bytes after it being zero already. That is also why a path exactly as long as
        // sun_path is refused.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            throw Failure{ExitUsage, "--control: the path is longer than " +
                                         std::to_string(sizeof address.sun_path - 1) + " bytes"};
        std::memcpy(address.sun_path, path.c_str(), path.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw Failure{ExitBroken, std::string("cannot make a socket: ") + std::strerror(errno)};
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // Kept before close and lstat, either of which may overwrite errno. The close has to
            // be explicit here: a constructor that throws never gets its destructor run.
            const int error = errno;
            ::close(fd_);
            if (error == ENOENT)
                throw Failure{ExitNoHost, "no vokhost is listening at " + path +
                                              ": there is no such socket (start one with vokhost --control " + path +
                                              ")"};
            // This test comes before the one for ECONNREFUSED because Linux reports that same
            // error for a path that is an ordinary file. In the other order, such a file would be
            // described as the socket of a host that has ended.
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode))
                throw Failure{ExitNoHost, "no vokhost is listening at " + path + ": it is not a socket"};
            if (error == ECONNREFUSED)
                throw Failure{ExitNoHost, "no vokhost is listening at " + path +
                                              ": nothing answers there (the vokhost that made it has ended)"};
            throw Failure{ExitNoHost, "cannot reach a vokhost at " + path + ": " + std::strerror(error)};
        }
        // Detach-all waits up to ten seconds for the plugins.
        const timeval limit{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Runs only for a fully constructed object, so the descriptor is open and connected by then.
    ~Connection() { ::close(fd_); }
    // A copy would hold the same descriptor, and the second destructor would close it again.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    struct DeviceAnswer {
        std::uint32_t status;
        std::vector<std::uint8_t> output;
    };

    // Sends a request without input bytes and takes the answer apart. A status other than success
    // is returned, not thrown, because the commands differ in what they accept.
    DeviceAnswer deviceControl(std::uint32_t code, std::uint32_t outputLength)
    {
        std::vector<std::uint8_t> request;
        putWord(request, code);
        putWord(request, outputLength);
        Frame answer = exchange(FrameType::DeviceControl, request, FrameType::DeviceControlAnswer);
        // The size test comes first: it keeps the subtraction of 8 from wrapping below zero and
        // makes the word at offset 4 readable. The bytes after the two leading words must then
        // match the count the host states and stay within what was asked. For a 16-byte request
        // answered in full, the payload is 24 bytes and the word at offset 4 is 16.
        if (answer.payload.size() < 8 || answer.payload.size() - 8 != getWord(answer.payload, 4) ||
            answer.payload.size() - 8 > outputLength)
            throw Failure{ExitBroken, "vokhost's answer to a device-control request is malformed"};
        return {getWord(answer.payload, 0), {answer.payload.begin() + 8, answer.payload.end()}};
    }

    std::string view(HostView which)
    {
        std::vector<std::uint8_t> request;
        putWord(request, std::uint32_t(which));
        Frame answer = exchange(FrameType::View, request, FrameType::ViewAnswer);
        return {answer.payload.begin(), answer.payload.end()};
    }

private:
    // The one path by which both kinds of request reach the host. It returns only a frame of the
    // expected type; a failed write, a failed read, an Error frame or another type becomes a
    // Failure with ExitBroken.
    Frame exchange(FrameType type, const std::vector<std::uint8_t>& payload, FrameType expected)
    {
        if (!writeFrame(fd_, type, payload))
            throw Failure{ExitBroken, "the connection to the vokhost at " + path_ + " broke: " + std::strerror(errno)};
        Frame answer;
        if (std::optional<ReadFailure> failure = readFrame(fd_, &answer)) {
            // A close between frames has its own message, since there was no answer at all to call
            // unreadable.
            if (failure->error == ReadError::Closed)
                throw Failure{ExitBroken, "the vokhost at " + path_ + " closed the connection without an answer"};
            throw Failure{ExitBroken, "the vokhost at " + path_ + " answered something unreadable: " + failure->message};
        }
        // Tested before the type comparison, which an Error frame would fail too, so that the
        // host's own message reaches the user.
        if (answer.type == FrameType::Error)
            throw Failure{ExitBroken, "vokhost: " + std::string(answer.payload.begin(), answer.payload.end())};
        if (answer.type != expected) throw Failure{ExitBroken, "vokhost answered with an unexpected frame"};
        return answer;
    }

    std::string path_;
    int fd_ = -1;
};

// Pads the label to 20 columns so that the values of successive lines start in the same place.
void line(const std::string& label, const std::string& value) { std::printf("%-20s %s\n", label.c_str(), value.c_str()); }

// A device-control answer that must be a success with `length` bytes.
std::vector<std::uint8_t> expectData(const Connection::DeviceAnswer& answer, std::size_t length, const char* what)
{
    // Singled out from the other refusals because the user can be told the cause: the device has
    // been deregistered. detachAll makes the same distinction for itself.
    if (answer.status == 0xC0000034)
        throw Failure{ExitRefused, std::string(what) +
                                       ": the control device \\\\.\\VOK is gone (deregistered after detach-all)"};
    if (answer.status != kStatusSuccess)
        throw Failure{ExitRefused, std::string(what) + ": the driver answered " + statusText(answer.status)};
    // The callers read words at fixed offsets without checking again, so an answer of any other
    // length must not get past this point.
    if (answer.output.size() != length)
        throw Failure{ExitRefused, std::string(what) + ": the driver answered " + std::to_string(answer.output.size()) +
                                       " bytes instead of " + std::to_string(length)};
    return answer.output;
}

std::uint32_t word(const std::vector<std::uint8_t>& data, std::size_t offset) { return getWord(data, offset); }

int version(Connection& c)
{
    auto driver = expectData(c.deviceControl(kDriverVersion, 16), 16, "driver version");
    line("driver version", std::to_string(word(driver, 0)) + "." + std::to_string(word(driver, 4)) + "." +
                               std::to_string(word(driver, 8)) + "." + std::to_string(word(driver, 12)));
    auto plugin = expectData(c.deviceControl(kInterfaceVersion, 4), 4, "plugin interface version");
    // The major version is the upper half of the word and the minor the lower: 0x00010002 prints
    // as 1.2.
    const std::uint32_t v = word(plugin, 0);
    line("plugin interface", std::to_string(v >> 16) + "." + std::to_string(v & 0xFFFF));
    return ExitAnswered;
}

// Makes two requests over one connection: the count comes from the driver, the list from the
// host's view. The count is already printed if the second request fails.
int plugins(Connection& c)
{
    auto count = expectData(c.deviceControl(kPluginCount, 4), 4, "plugin count");
    line("plugins", std::to_string(word(count, 0)) + " registered");
    std::fputs(c.view(HostView::Plugins).c_str(), stdout);
    return ExitAnswered;
}

int detachAll(Connection& c)
{
    std::printf("asking every plugin to detach (up to ten seconds)\n");
    // The request below may block for seconds, and output to a pipe or file is buffered, so the
    // notice is pushed out first.
    std::fflush(stdout);
    // No output is asked for, so deviceControl rejects an answer that carries output bytes, and
    // the status alone tells the outcome.
    const Connection::DeviceAnswer answer = c.deviceControl(kDetachAll, 0);
    if (answer.status == kStatusSuccess) {
        line("detach-all", "plugins remain registered; the registry is prepared for removal now");
    } else if (answer.status == kStatusNotSupported) {
        line("detach-all", "no plugin remains; removal is prepared when VOK unloads");
    } else if (answer.status == 0xC0000034) {
        throw Failure{ExitRefused, "detach-all: the control device \\\\.\\VOK is gone (deregistered after detach-all)"};
    } else {
        throw Failure{ExitRefused, "detach-all: the driver answered " + statusText(answer.status)};
    }
    std::printf("VOK refuses new bindings and plugin registrations from now on\n");
    return ExitAnswered;
}

int hostView(Connection& c, HostView which)
{
    std::fputs(c.view(which).c_str(), stdout);
    return ExitAnswered;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"vokctl: ask a running vokhost's control device (\\\\.\\VOK) and the host what VOK is doing."};
    std::string path;
    app.add_option("--control", path, "the control socket of the vokhost (vokhost --control PATH)")->required();
    // Exactly one subcommand must be given; the chain of tests below relies on it.
    app.require_subcommand(1, 1);
    CLI::App* versionCommand = app.add_subcommand("version", "the driver version and the plugin interface version");
    CLI::App* pluginsCommand = app.add_subcommand("plugins", "the plugins registered: count, names, attachments");
    CLI::App* detachCommand =
        app.add_subcommand("detach-all", "the removal request: ask every plugin to detach (VOK then refuses new ones)");
    CLI::App* bindingsCommand = app.add_subcommand("bindings", "the adapters VOK is bound to, as the host sees them");
    CLI::App* orderCommand = app.add_subcommand(
        "order", "per adapter and direction, the attachments in the order a packet meets them");
    CLI::App* countersCommand =
        app.add_subcommand("counters", "per plugin, the packets it saw and what it decided, since vokhost bound");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error and returns zero when help was asked for. CLI11's
        // various error codes all become the one usage status.
        const int status = app.exit(e);
        return status == 0 ? ExitAnswered : ExitUsage;
    }
    try {
        // The connection belongs to the try block, so the socket is closed before the handler
        // prints, or on return from a command.
        Connection c(path);
        if (*versionCommand) return version(c);
        if (*pluginsCommand) return plugins(c);
        if (*detachCommand) return detachAll(c);
        if (*bindingsCommand) return hostView(c, HostView::Bindings);
        if (*orderCommand) return hostView(c, HostView::Order);
        if (*countersCommand) return hostView(c, HostView::Counters);
    } catch (const Failure& f) {
        // A command may have printed part of its answer before it failed. Flushing puts that text
        // ahead of the error when both streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "vokctl: %s\n", f.message.c_str());
        return f.status;
    }
    return ExitUsage;
}
