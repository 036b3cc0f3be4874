#include "client/shell/ipv4.h"

#include <arpa/inet.h>

namespace orv::client {

bool isDottedIpv4(const std::string& s)
{
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;  // exactly four dotted decimal parts
}

}  // namespace orv::client
