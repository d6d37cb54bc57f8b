// Running until interrupted: SIGINT and SIGTERM end a long run of vokhost
// (serving the control socket, live traffic) so that it unbinds, unloads and
// reports as usual instead of dying.
#pragma once

namespace vokhost {

// Installs the handlers (once; later calls do nothing). From then on the
// first SIGINT or SIGTERM only marks the run as interrupted; a second one
// ends vokhost at once with status 128 + the signal.
void catchInterrupts();
// Whether SIGINT or SIGTERM arrived since catchInterrupts.
bool interrupted();
// Blocks until SIGINT or SIGTERM arrives (at once if one already has).
// Answers the signal's number.
int waitForInterrupt();

}  // namespace vokhost
