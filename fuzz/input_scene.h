// The frame of the scene fuzzers: every finding of the verifier aborts (so
// that libFuzzer reports the input), and each input gets a machine of its
// own with VOK loaded, which must come down leaving nothing behind.
//
//     extern "C" int LLVMFuzzerInitialize(int*, char***) { fuzz::abortOnFindings(); return 0; }
//     extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
//     {
//         fuzz::withScene([&](world::Scene& scene) {
//             ... adapters and protocols, scene.bind(), the input's work ...
//         });
//         return 0;
//     }
#pragma once
#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/verifier.h>
#include <world/scene.h>

#include <cstdlib>

#include "context.h"
#include "entry.h"

namespace fuzz {

inline void abortOnFindings()
{
    platform::verifier::setSink([](const platform::verifier::Violation&) { std::abort(); });
}

// A fresh registry and NDIS (no answers or records of the last input), VOK
// loaded into a scene, `body` given the scene, then the scene torn down: it
// must leave nothing and unload VOK.
template <class Body>
void withScene(Body&& body)
{
    platform::registry::reset();
    platform::ndis::resetBehaviour();
    platform::ndis::clearRecords();
    {
        world::Scene scene;
        if (!NT_SUCCESS(scene.loadDriver("VOK", DriverEntry))) std::abort();
        body(scene);
        scene.teardown();
        if (!scene.leftovers().empty()) std::abort();
    }
    if (DrvContext != nullptr) std::abort();
}

}  // namespace fuzz
