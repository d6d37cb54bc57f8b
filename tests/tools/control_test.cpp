// vokhost --control and vokctl, run as a user runs them: vokhost in the
// background serving a socket, vokctl asking it, and raw frames for what
// vokctl never sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"

extern char** environ;

namespace {

using namespace vok::control;

// A directory of this test process's own, outside the build tree (whose
// files another test lists) and short enough for socket paths.
std::string scratch(const std::string& name)
{
    static const std::string dir = [] {
        char pattern[] = "/tmp/vokctl-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir + "/" + name;
}

std::string readAll(const std::string& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int connectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // A host that fails to close a connection fails the test, not hangs it.
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }
    ::close(fd);
    return -1;
}

struct Outcome {
    int status;
    std::string output;  // stdout and stderr
};

// Runs a program to its end.
Outcome runProgram(const std::vector<std::string>& args)
{
    const std::string out = scratch("run-output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome run{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readAll(out)};
    ::unlink(out.c_str());
    return run;
}

Outcome vokctl(const std::string& socket, const std::string& command)
{
    return runProgram({VOKCTL, "--control", socket, command});
}

// A vokhost serving a control socket, ended with SIGTERM.
class Host {
public:
    explicit Host(std::vector<std::string> extra, std::string socket = scratch("control.sock"))
        : socket_(std::move(socket)), log_(scratch("vokhost.log"))
    {
        std::vector<std::string> args = {VOKHOST, "--control", socket_};
        args.insert(args.end(), extra.begin(), extra.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, VOKHOST, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Served once a connection is taken.
        for (int i = 0; i < 1000; ++i) {
            const int fd = connectTo(socket_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "vokhost never served " << socket_ << ":\n" << readAll(log_);
    }
    ~Host()
    {
        if (pid_ > 0) stop();
        ::unlink(log_.c_str());
    }
    // Ends vokhost with SIGTERM; answers its exit status.
    int stop()
    {
        signal(SIGTERM);
        const int status = wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int number) const { ::kill(pid_, number); }
    // Waits for vokhost to end; answers the status waitpid tells.
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return status;
    }
    const std::string& socket() const { return socket_; }
    std::string log() const { return readAll(log_); }

private:
    std::string socket_;
    std::string log_;
    pid_t pid_ = 0;
};

TEST(Control, VokctlAsksTheControlDeviceAndTheHost)
{
    Host host({"--plugin", std::string(VOK_PLUGIN_DIR) + "/passthrough.so"});
    struct stat info {};
    ASSERT_EQ(::lstat(host.socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    Outcome version = vokctl(host.socket(), "version");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_NE(version.output.find("driver version       2.5.0.1"), std::string::npos) << version.output;
    EXPECT_NE(version.output.find("plugin interface     2.5"), std::string::npos) << version.output;

    Outcome plugins = vokctl(host.socket(), "plugins");
    EXPECT_EQ(plugins.status, 0) << plugins.output;
    EXPECT_NE(plugins.output.find("plugins              1 registered"), std::string::npos) << plugins.output;
    EXPECT_NE(plugins.output.find("passthrough  interface 2.5"), std::string::npos) << plugins.output;
    EXPECT_NE(plugins.output.find("attached to AllTraffic"), std::string::npos) << plugins.output;

    Outcome bindings = vokctl(host.socket(), "bindings");
    EXPECT_EQ(bindings.status, 0) << bindings.output;
    EXPECT_NE(bindings.output.find("\\Device\\{WORLD-1}  ordinal none"), std::string::npos) << bindings.output;
    EXPECT_NE(bindings.output.find("ready, TCPIP bound above"), std::string::npos) << bindings.output;

    Outcome order = vokctl(host.socket(), "order");
    EXPECT_EQ(order.status, 0) << order.output;
    EXPECT_NE(order.output.find("\\Device\\{WORLD-1}, send (ascending rank):\n       1. rank 0    passthrough"),
              std::string::npos)
        << order.output;
    Outcome counters = vokctl(host.socket(), "counters");
    EXPECT_EQ(counters.status, 0) << counters.output;
    EXPECT_NE(counters.output.find("no plugin saw a packet"), std::string::npos) << counters.output;

    EXPECT_EQ(host.stop(), 0) << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find("control              stopped (SIGTERM)"), std::string::npos) << log;
    EXPECT_NE(log.find("passthrough: sent 0"), std::string::npos) << log;
    EXPECT_NE(log.find("verifier: no findings"), std::string::npos) << log;
    EXPECT_NE(::lstat(host.socket().c_str(), &info), 0) << "the socket outlived vokhost";
}

TEST(Control, DetachAllWithoutPluginsAnswersAtOnceAndVokStaysUsable)
{
    Host host({});
    Outcome detach = vokctl(host.socket(), "detach-all");
    EXPECT_EQ(detach.status, 0) << detach.output;
    EXPECT_NE(detach.output.find("no plugin remains"), std::string::npos) << detach.output;
    // The adapter's Binding keeps the control device registered.
    Outcome plugins = vokctl(host.socket(), "plugins");
    EXPECT_EQ(plugins.status, 0) << plugins.output;
    EXPECT_NE(plugins.output.find("0 registered"), std::string::npos) << plugins.output;
    EXPECT_EQ(host.stop(), 0) << host.log();
    EXPECT_NE(host.log().find("verifier: no findings"), std::string::npos) << host.log();
}

TEST(Control, DetachAllWithoutBindingsRemovesTheControlDevice)
{
    Host host({"--no-adapters"});
    Outcome detach = vokctl(host.socket(), "detach-all");
    EXPECT_EQ(detach.status, 0) << detach.output;
    Outcome version = vokctl(host.socket(), "version");
    EXPECT_EQ(version.status, 1) << version.output;
    EXPECT_NE(version.output.find("the control device \\\\.\\VOK is gone"), std::string::npos) << version.output;
    // The host's own views are still served.
    EXPECT_EQ(vokctl(host.socket(), "bindings").status, 0);
    EXPECT_EQ(host.stop(), 0) << host.log();
}

// A plugin that agrees to detach but never deregisters: the removal request
// takes its ten looks (here 20 ms apart, where a run's default is a second)
// and then answers that plugins remain, or, with ForcePluginDetach,
// terminates the plugin and answers that none remains.
TEST(Control, DetachAllWithAPluginThatStaysTakesTheTenLooks)
{
    const std::string forced = scratch("forced.reg");
    {
        std::ofstream out(forced);
        out << "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
               "\"ForcePluginDetach\"=dword:00000001\n";
    }
    struct Case {
        const char* name;
        std::vector<std::string> registry;
        const char* answer;
        const char* registered;  // vokctl plugins afterwards
    };
    const Case cases[] = {
        {"plugins remain", {}, "plugins remain registered; the registry is prepared for removal now", "1 registered"},
        {"forced detach", {"--registry", forced}, "no plugin remains", "0 registered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--plugin", std::string(VOK_PLUGIN_DIR) + "/passthrough.so", "--detach-look",
                                         "20"};
        args.insert(args.end(), c.registry.begin(), c.registry.end());
        Host host(args);
        const auto began = std::chrono::steady_clock::now();
        Outcome detach = vokctl(host.socket(), "detach-all");
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(detach.status, 0) << detach.output;
        EXPECT_NE(detach.output.find(c.answer), std::string::npos) << detach.output;
        // Ten waits of 20 ms cannot end sooner than 200 ms; ten a second
        // apart take ten seconds, so a bound far above 200 ms tells the
        // setting from the default.
        EXPECT_GE(took, std::chrono::milliseconds(195)) << "fewer than ten looks";
        EXPECT_LT(took, std::chrono::seconds(8)) << "the looks were not 20 ms apart";
        Outcome plugins = vokctl(host.socket(), "plugins");
        EXPECT_NE(plugins.output.find(c.registered), std::string::npos) << plugins.output;
        host.stop();
        if (c.registry.empty()) continue;
        EXPECT_NE(host.log().find("passthrough: terminated (0xE123002C): Must detach from plugin for VOK to unload."),
                  std::string::npos)
            << host.log();
    }
    ::unlink(forced.c_str());
}

TEST(Control, NoListenerIsToldPlainly)
{
    const std::string missing = scratch("no-such.sock");
    Outcome none = vokctl(missing, "version");
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.output.find("no vokhost is listening at " + missing + ": there is no such socket"),
              std::string::npos)
        << none.output;

    // A socket left by a host that ended: bound, never listened on.
    const std::string stale = scratch("stale.sock");
    ::unlink(stale.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    Outcome refused = vokctl(stale, "version");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("nothing answers there"), std::string::npos) << refused.output;

    // vokhost takes the stale socket over, and removes it at its end.
    {
        Host host({"--no-adapters"}, stale);
        EXPECT_EQ(vokctl(stale, "version").status, 0);
        EXPECT_EQ(host.stop(), 0) << host.log();
    }
    struct stat info {};
    EXPECT_NE(::lstat(stale.c_str(), &info), 0);

    Outcome usage = runProgram({VOKCTL, "version"});
    EXPECT_EQ(usage.status, 64) << usage.output;
}

TEST(Control, WithAReplayTheControlSocketLastsAsLongAsTheReplay)
{
    const std::string socket = scratch("replay.sock");
    Outcome run = runProgram({VOKHOST, "--control", socket, "--replay", std::string(VOK_TEST_CAPTURES) + "/http.pcap"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("serving \\\\.\\VOK at " + socket + " while the replay lasts"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("control              stopped (the replay ended)"), std::string::npos) << run.output;
    struct stat info {};
    EXPECT_NE(::lstat(socket.c_str(), &info), 0) << "the socket outlived vokhost";
}

// A second SIGINT or SIGTERM while vokhost is stopping ends it where it
// stands, with 128 + the signal: here while it waits for a plugin's packet
// that never comes back (the first signal has removed the socket by then).
TEST(Control, ASecondSignalWhileStoppingEndsVokhostAtOnce)
{
    for (const int second : {SIGTERM, SIGINT}) {
        Host host({"--plugin", std::string(VOK_FAULTY_DIR) + "/packetleak.so", "--deregister-wait", "600000"});
        host.signal(SIGINT);
        struct stat info {};
        for (int i = 0; i < 1000 && ::lstat(host.socket().c_str(), &info) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(::lstat(host.socket().c_str(), &info), 0) << "the orderly stop never began:\n" << host.log();
        host.signal(second);
        const int status = host.wait();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ":\n" << host.log();
        EXPECT_EQ(WEXITSTATUS(status), 128 + second) << host.log();
        EXPECT_NE(host.log().find("vokhost: interrupted again: stopping at once"), std::string::npos) << host.log();
    }
}

TEST(Control, VokhostLeavesAPathThatIsNotASocket)
{
    const std::string file = scratch("not-a-socket");
    {
        std::ofstream out(file);
        out << "keep me\n";
    }
    Outcome run = runProgram({VOKHOST, "--control", file, "--no-adapters"});
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find(file + " exists and is not a socket; it is left as it is"), std::string::npos)
        << run.output;
    EXPECT_EQ(readAll(file), "keep me\n");
    ::unlink(file.c_str());
}

std::vector<std::uint8_t> header(std::uint32_t magic, std::uint16_t version, std::uint16_t type, std::uint32_t length)
{
    std::vector<std::uint8_t> out;
    putWord(out, magic);
    out.push_back(std::uint8_t(version));
    out.push_back(std::uint8_t(version >> 8));
    out.push_back(std::uint8_t(type));
    out.push_back(std::uint8_t(type >> 8));
    putWord(out, length);
    return out;
}

// Reads frames until the host closes; answers the last Error message, or
// "(none)".
std::string errorThenClose(int fd)
{
    std::string message = "(none)";
    for (;;) {
        Frame frame;
        if (readFrame(fd, &frame)) break;
        if (frame.type == FrameType::Error) message.assign(frame.payload.begin(), frame.payload.end());
    }
    return message;
}

TEST(Control, AMalformedFrameClosesItsConnectionWithAMessage)
{
    Host host({"--no-adapters"});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    std::vector<std::uint8_t> shortDeviceControl = header(kMagic, 1, 1, 4);
    putWord(shortDeviceControl, 0x222018);
    std::vector<std::uint8_t> truncated = header(kMagic, 1, 2, 4);
    truncated.push_back(1);
    const Case cases[] = {
        {"wrong magic", header(0x12345678, 1, 2, 4), "not a control frame (wrong magic)"},
        {"another version", header(kMagic, 2, 2, 4), "protocol version 2 is not spoken here (version 1)"},
        {"oversized", header(kMagic, 1, 1, kMaxPayload + 1), "a payload of 65537 bytes is over the limit of 65536"},
        {"unknown type", header(kMagic, 1, 7, 0), "unknown frame type 0x0007"},
        {"short device control", shortDeviceControl, "a device-control request needs at least 8 bytes"},
        {"short header", {'V', 'O', 'K'}, "the frame header ends after 3 of 12 bytes"},
        {"truncated payload", truncated, "the payload ends after 1 of 4 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo(host.socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        ::shutdown(fd, SHUT_WR);  // ends a short frame
        EXPECT_NE(errorThenClose(fd).find(c.message), std::string::npos);
        ::close(fd);
    }

    // A request the host refuses keeps its connection: an output buffer over
    // the limit, then a view it does not have, then one it has.
    const int fd = connectTo(host.socket());
    std::vector<std::uint8_t> big;
    putWord(big, 0x222018);
    putWord(big, kMaxBuffer + 1);
    ASSERT_TRUE(writeFrame(fd, FrameType::DeviceControl, big));
    Frame answer;
    ASSERT_FALSE(readFrame(fd, &answer));
    EXPECT_EQ(answer.type, FrameType::Error);
    std::vector<std::uint8_t> view;
    putWord(view, 99);
    ASSERT_TRUE(writeFrame(fd, FrameType::View, view));
    ASSERT_FALSE(readFrame(fd, &answer));
    EXPECT_EQ(std::string(answer.payload.begin(), answer.payload.end()), "this vokhost has no view 99");
    std::vector<std::uint8_t> version;
    putWord(version, 0x222018);
    putWord(version, 16);
    ASSERT_TRUE(writeFrame(fd, FrameType::DeviceControl, version));
    ASSERT_FALSE(readFrame(fd, &answer));
    ASSERT_EQ(answer.type, FrameType::DeviceControlAnswer);
    ASSERT_EQ(answer.payload.size(), 8u + 16u);
    EXPECT_EQ(getWord(answer.payload, 0), 0u);   // STATUS_SUCCESS
    EXPECT_EQ(getWord(answer.payload, 4), 16u);  // information
    EXPECT_EQ(getWord(answer.payload, 8), 2u);   // major
    ::close(fd);

    EXPECT_EQ(vokctl(host.socket(), "version").status, 0);
    EXPECT_EQ(host.stop(), 0);
    const std::string log = host.log();
    EXPECT_NE(log.find("control connection"), std::string::npos) << log;
    EXPECT_NE(log.find("wrong magic); closed"), std::string::npos) << log;
    EXPECT_NE(log.find("verifier: no findings"), std::string::npos) << log;
}

// Removes the scratch directory once every test of the process has run.
class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override { ::rmdir(scratch("").c_str()); }
};
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace
