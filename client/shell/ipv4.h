#pragma once
#include <string>

namespace orv::client {
// A dotted IPv4 address of four decimal parts 0..255 ("192.168.1.20").
bool isDottedIpv4(const std::string& s);
}
