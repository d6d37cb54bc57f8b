// Address validation, the operating-system version, and assertion reports.
#include "internal.h"

#include <nt/ke.h>
#include <platform/system.h>
#include <platform/verifier.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {
std::atomic<ULONG> osMajor{5}, osMinor{1}, osBuild{2600};

struct DebugOutput {
    std::mutex lock;
    std::vector<std::string> lines;
};
DebugOutput& debugOutput()
{
    static DebugOutput output;
    return output;
}
}  // namespace

namespace platform {

void setOsVersion(ULONG major, ULONG minor, ULONG build)
{
    osMajor = major;
    osMinor = minor;
    osBuild = build;
}

std::vector<std::string> takeDebugOutput()
{
    DebugOutput& output = debugOutput();
    std::lock_guard guard(output.lock);
    return std::exchange(output.lines, {});
}

}  // namespace platform

extern "C" ULONG DbgPrint(PCSTR format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    DebugOutput& output = debugOutput();
    std::lock_guard guard(output.lock);
    output.lines.emplace_back(text);
    return 0;
}

// TRUE when reading the byte at the address would not fault. The answer comes
// from touching the byte under an exception guard, so unmapped, freed and
// inaccessible pages all read as invalid.
extern "C" BOOLEAN NTAPI MmIsAddressValid(PVOID address)
{
    return platform::detail::probeRead(address) ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI PsGetVersion(PULONG major, PULONG minor, PULONG build, PUNICODE_STRING csdVersion)
{
    if (major) *major = osMajor;
    if (minor) *minor = osMinor;
    if (build) *build = osBuild;
    if (csdVersion) csdVersion->Length = 0;
    return FALSE;  // a free (not checked) build
}

extern "C" void NTAPI RtlAssert(PVOID failedAssertion, PVOID fileName, ULONG lineNumber, PCHAR message)
{
    std::string text = "assertion failed: ";
    text += static_cast<const char*>(failedAssertion);
    text += " at ";
    text += static_cast<const char*>(fileName);
    text.append(":").append(std::to_string(lineNumber));
    if (message != nullptr) {
        text += " (";
        text += message;
        text += ")";
    }
    platform::verifier::report("RtlAssert", text);
}

extern "C" void NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    USHORT bytes = 0;
    if (source != nullptr) {
        ULONG units = 0;
        while (source[units] != 0 && units < 0x7FFE) ++units;
        bytes = static_cast<USHORT>(units * sizeof(WCHAR));
    }
    destination->Length = bytes;
    destination->MaximumLength = source != nullptr ? static_cast<USHORT>(bytes + sizeof(WCHAR)) : 0;
    destination->Buffer = const_cast<PWSTR>(source);
}
