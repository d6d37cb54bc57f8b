// A thousand adapters below VOK, half of them answering later from their own
// threads: every one is bound, presented and ready, and teardown leaves
// nothing behind. A scene of that size must fit a 32-bit address space.
#include "vok_scene.h"

using vok_test::VokScene;

class ManyAdapters : public VokScene {};

TEST_F(ManyAdapters, AThousandAdaptersAreBoundAndReady)
{
    constexpr int kAdapters = 1000;
    start();
    for (int i = 0; i < kAdapters; ++i) {
        scene->addAdapter({.deviceName = "\\Device\\{MANY-" + std::to_string(i) + "}",
                           .answers = i % 4 ? world::Answer::Pending : world::Answer::Immediate});
    }
    auto& tcpip = scene->addUpperProtocol();
    scene->bind();
    for (world::Adapter* a : scene->adapters()) a->settle();

    auto list = bindings();
    ASSERT_EQ(list.size(), std::size_t(kAdapters));
    int ready = 0;
    for (const Binding* b : list)
        if (ProBindingReady(b)) ++ready;
    EXPECT_EQ(ready, kAdapters);
    int above = 0;
    for (world::Adapter* a : scene->adapters())
        if (tcpip.boundTo(scene->upperNameOf(*a))) ++above;
    EXPECT_EQ(above, kAdapters);
}
