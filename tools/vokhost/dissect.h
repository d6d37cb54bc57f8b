// A one-line summary of an Ethernet frame in the form tcpdump -nn -S -t
// prints it: ARP, IPv4 and IPv6 with TCP (flags, sequence numbers, options,
// length), UDP, ICMP and ICMPv6, DNS questions and answers, the first line
// of HTTP. Frames come from outside: every read is bounds-checked, and a
// header cut short ends the summary with "[|proto]" as tcpdump does.
// Non-printable bytes of names and text are shown as \ooo.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace vokhost {

std::string frameSummary(std::span<const std::uint8_t> frame);

}  // namespace vokhost
