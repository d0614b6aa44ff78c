// NetBIOS adapter commands over the machine's adapter list or the host's interfaces.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/nb30.h"

namespace {

using Address = std::array<UCHAR, 6>;

// Gives the digit's value, or -1 for any character that is not a hex digit, so one call both tests
// and converts.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One line of the list: 12 hex digits, optionally separated by ':' or '-'; false otherwise.
bool ParseAddress(const std::string& line, Address& address) {
    std::string digits;
    // Colons, dashes, blanks, tabs and a trailing carriage return are skipped wherever they
    // appear, so "00:1a-2B 3c4d5e" is accepted. Any other non-hex character rejects the whole
    // line.
    for (char c : line) {
        if (c == ':' || c == '-' || c == ' ' || c == '\t' || c == '\r') {
            continue;
        }
        if (HexValue(c) < 0) {
            return false;
        }
        digits.push_back(c);
    }
    // A blank line yields no digits and is rejected here, so the caller skips it. Example:
    // "00:1a:2B:3c:4d:5e" gives the digits "001a2B3c4d5e", and address[1] = 1*16 + 10 = 26.
    if (digits.size() != 12) {
        return false;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        address[i] = static_cast<UCHAR>(HexValue(digits[2 * i]) * 16 + HexValue(digits[2 * i + 1]));
    }
    return true;
}

// Only link-layer (AF_PACKET) entries carry a hardware address. Loopback entries, addresses that
// are not 6 bytes and all-zero addresses are skipped. The list keeps getifaddrs order, and that
// order fixes the lana numbers. A failing getifaddrs gives an empty list.
std::vector<Address> HostAdapters() {
    std::vector<Address> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return adapters;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen != 6) {
            continue;
        }
        Address address;
        std::memcpy(address.data(), link->sll_addr, 6);
        // The check comes before the push, so the list can reach MAX_LANA + 1 entries, which
        // covers lanas 0 through MAX_LANA.
        if (address != Address{} && adapters.size() <= MAX_LANA) {
            adapters.push_back(address);
        }
    }
    freeifaddrs(list);
    return adapters;
}

// The largest adapter list read: far more than the lines of the most adapters listed.
constexpr std::size_t kMaxAdapterListBytes = 64 * 1024;

// The adapters in lana order: the machine's list when it exists, else the host's interfaces.
// False when the machine's list is there but cannot be read (not a regular file, or too large).
bool Adapters(std::vector<Address>& adapters) {
    std::string text;
    if (!platform::ReadMachineFile(platform::MachineFolder() + "/netbios_adapters", text,
                                   kMaxAdapterListBytes)) {
        // Only a missing file (ENOENT) falls back to the host's interfaces. Any other read failure
        // is reported, so an unreadable list is never silently replaced by the host's adapters.
        if (errno != ENOENT) {
            return false;
        }
        adapters = HostAdapters();
        return true;
    }
    adapters.clear();
    std::istringstream in(std::move(text));
    std::string line;
    // A line that does not parse takes no lana number. Reading stops at the same MAX_LANA + 1 cap
    // as the host path.
    while (std::getline(in, line) && adapters.size() <= MAX_LANA) {
        Address address;
        if (ParseAddress(line, address)) {
            adapters.push_back(address);
        }
    }
    return true;
}

// The adapter list is rebuilt on every command, so a changed list file or interface set takes
// effect on the next call. When the list cannot be read, every command fails with NRC_SYSERR.
UCHAR Run(NCB& ncb) {
    std::vector<Address> adapters;
    if (!Adapters(adapters)) {
        return NRC_SYSERR;
    }
    switch (ncb.ncb_command) {
        case NCBENUM: {
            if (ncb.ncb_buffer == nullptr || ncb.ncb_length < 1) {
                return NRC_BUFLEN;
            }
            // Byte 0 holds the count and the following bytes hold the lana numbers. Example:
            // ncb_length 4 with 5 adapters gives room 3 and count 3, and the buffer becomes {3, 0,
            // 1, 2}.
            const std::size_t room = std::min<std::size_t>(ncb.ncb_length - 1, MAX_LANA + 1);
            const std::size_t count = std::min(adapters.size(), room);
            ncb.ncb_buffer[0] = static_cast<UCHAR>(count);
            for (std::size_t i = 0; i < count; ++i) {
                ncb.ncb_buffer[1 + i] = static_cast<UCHAR>(i);
            }
            return NRC_GOODRET;
        }
        case NCBRESET:
            // A reset only checks that the lana exists; nothing else changes.
            return ncb.ncb_lana_num < adapters.size() ? NRC_GOODRET : NRC_BRIDGE;
        case NCBASTAT: {
            if (ncb.ncb_lana_num >= adapters.size()) {
                return NRC_BRIDGE;
            }
            if (ncb.ncb_buffer == nullptr || ncb.ncb_length < sizeof(ADAPTER_STATUS)) {
                return NRC_BUFLEN;
            }
            // Only the local adapter ("*") answers; no remote station is reachable.
            if (ncb.ncb_callname[0] != '*') {
                return NRC_INVADDRESS;
            }
            ADAPTER_STATUS status{};
            std::memcpy(status.adapter_address, adapters[ncb.ncb_lana_num].data(), 6);
            status.rev_major = 3;
            status.adapter_type = 0xFE;  // Ethernet
            status.max_dgram_size = 1464;
            std::memcpy(ncb.ncb_buffer, &status, sizeof(status));
            // The length is rewritten to the number of bytes actually filled in.
            ncb.ncb_length = sizeof(status);
            return NRC_GOODRET;
        }
        default:
            return NRC_ILLCMD;
    }
}

}  // namespace

// A null NCB returns NRC_BUFLEN without touching anything. Otherwise the command completes at
// once, so the same code is stored as both the return code and the completion code.
extern "C" UCHAR WINAPI Netbios(PNCB pncb) {
    if (pncb == nullptr) {
        return NRC_BUFLEN;
    }
    pncb->ncb_retcode = Run(*pncb);
    pncb->ncb_cmd_cplt = pncb->ncb_retcode;
    return pncb->ncb_retcode;
}
