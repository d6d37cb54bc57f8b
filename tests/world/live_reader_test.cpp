// The live reader's own rules, through a device whose reads are scripted:
// a frame longer than the reader's buffer is refused, counted and told once.
#include <gtest/gtest.h>
#include <world/live.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads answer the lengths of `script` in turn: a length larger than the
// buffer stands for a frame the kernel cut to it (as a packet socket read
// with MSG_TRUNC tells), others fill the buffer with that many bytes. The
// device's descriptor is an eventfd that stays readable until the script is
// done.
class ScriptedDevice : public world::LiveDevice {
public:
    explicit ScriptedDevice(std::vector<long> script)
        : LiveDevice("scripted0", eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK), {2, 0, 0, 0, 0, 1}, 1500),
          script_(std::move(script))
    {
    }
    const char* kind() const override { return "test device"; }

protected:
    long readFrame(UCHAR* buffer, std::size_t size) override
    {
        if (next_ == script_.size()) {
            std::uint64_t value;
            if (::read(fd(), &value, sizeof value) < 0) { /* already drained */ }
            errno = EAGAIN;
            return -1;
        }
        const long length = script_[next_++];
        std::memset(buffer, 0xAB, std::min<std::size_t>(size, static_cast<std::size_t>(length)));
        return length;
    }
    long writeFrame(const UCHAR*, std::size_t length) override { return static_cast<long>(length); }

private:
    std::vector<long> script_;
    std::size_t next_ = 0;
};

}  // namespace

TEST(LiveReader, AFrameLongerThanTheBufferIsRefusedCountedAndToldOnce)
{
    ScriptedDevice device({70000, 60, 1u << 20, 1514});
    std::vector<std::size_t> handed;
    device.setHandler([&](std::span<const UCHAR> frame) {
        handed.push_back(frame.size());
        return true;
    });
    testing::internal::CaptureStderr();
    device.start();
    for (int i = 0; i < 1000 && device.counters().read < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    device.stop();
    const std::string told = testing::internal::GetCapturedStderr();

    EXPECT_EQ(handed, (std::vector<std::size_t>{60, 1514}));
    const world::LiveCounters c = device.counters();
    EXPECT_EQ(c.read, 4u);
    EXPECT_EQ(c.refused, 2u);
    EXPECT_EQ(c.tooLong, 2u);
    EXPECT_NE(told.find("test device scripted0: a frame of 70000 bytes is longer than the 65600 bytes the reader "
                        "takes"),
              std::string::npos)
        << told;
    EXPECT_EQ(told.find("a frame of", told.find("a frame of") + 1), std::string::npos) << "told more than once:\n"
                                                                                        << told;
    EXPECT_EQ(device.summary(), "4 frames read (2 refused, 2 of them longer than the reader takes), 0 written");
}
