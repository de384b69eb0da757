// The connection check of the fetches the gateway makes for its users, a feed or a web page (the
// outbound HTTP client's HTTPConnectCheck): every connection of a fetch, the first and each one a
// redirect to another origin opens, goes to public addresses only, or to one of this machine
// (loopback), of a private network or a link-local one when the block document allows the URL
// there (LocalTargetRule), so that a feed or a page cannot make the gateway read what only it can
// reach (the core server's port, a router's page, a cloud's metadata). A feed's check also
// refuses a URL the block document blocks.
#pragma once

#include <string>
#include <vector>

class CHTTPClient;
struct sockaddr;

struct FetchTargetCheck {
    CHTTPClient* client = nullptr;
    const char* what = "Feed";  // the first word of the refusals' log lines
    bool blockList = true;      // a URL the block document blocks is not fetched (feeds)
    std::string url;            // of the connection being opened
    // The refusals to log: the check runs on the client's worker thread, the session logs them
    // after the run (TakeRefusals).
    std::vector<std::string> refusals;

    // The client's check; context: the FetchTargetCheck.
    static bool Check(void* context, const char* host, const struct sockaddr* address);
    // For the URL of the connection being opened: an address it may be opened to.
    bool AddressAllowed(const struct sockaddr* address);
    std::vector<std::string> TakeRefusals();
};

// The URL with the address in place of its host ("[...]" for IPv6; an IPv4 address inside IPv6
// as IPv4), so that a block line of an address or a range names what a host name led to.
std::string URLAtAddress(const std::string& url, const struct sockaddr* address);
