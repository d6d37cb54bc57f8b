// Running a vokhost scene: the driver loaded, the adapters bound and
// unbound, the driver unloaded.
#pragma once
#include "options.h"

namespace vokhost {

// Builds the scene the options describe, runs it and takes it down, telling
// each step as it goes. Answers the exit status so far: ExitClean,
// ExitEntryFailed, ExitFindings when unload was refused, ExitScene when the
// scene could not be built.
int runScene(const Options& options);

}  // namespace vokhost
