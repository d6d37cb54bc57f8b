// vokhost: loads VOK into the platform, runs it, unloads it, and reports
// what the driver did and what the verifier found.
//
// Exit status: see ExitStatus (options.h) and the README.
//
// The steps live apart: options.cpp reads the command line, scene.cpp builds
// the machine and the scene, run.cpp drives it, report.cpp tells what the
// driver and the verifier hold (and is the only one to read driver records).
#include <cstdio>

#include "options.h"
#include "report.h"
#include "run.h"
#include "scene.h"

int main(int argc, char** argv)
{
    vokhost::Options options;
    if (auto exit = vokhost::readOptions(argc, argv, &options)) return *exit;

    std::printf("VOK host\n");
    if (auto exit = vokhost::prepareMachine(options)) return *exit;

    int exitCode;
    {
        vokhost::Findings findings;
        exitCode = findings.report(vokhost::runScene(options));
    }
    if (auto exit = vokhost::reportRegistry(options)) return *exit;
    return exitCode;
}
