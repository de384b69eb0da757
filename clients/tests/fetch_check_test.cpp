// The rules of the fetches made for users (feeds and web pages) on this machine and private
// networks: which lines let a URL reach such an address (an exception names it, and no block line
// names it or the address it goes to), the URL at an address, and the address check itself over
// every closed range, with no connection made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "clients/feed_template.h"
#include "clients/fetch_check.h"

namespace {

sockaddr_storage Address(const char* text) {
    sockaddr_storage a{};
    if (std::strchr(text, ':')) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) ADD_FAILURE() << text;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        if (inet_pton(AF_INET, text, &in->sin_addr) != 1) ADD_FAILURE() << text;
    }
    return a;
}

const sockaddr* At(const sockaddr_storage& a) { return reinterpret_cast<const sockaddr*>(&a); }

class FetchRules : public ::testing::Test {
  protected:
    void Load(const std::string& doc) {
        ReleaseFeedBlockLists();
        RSSFeedBlock::HandleFilterData(doc.data(), doc.size(), true);
    }
    void TearDown() override { ReleaseFeedBlockLists(); }
};

const char* Name(LocalTarget t) {
    return t == LocalTarget::kAllowed ? "allowed" : t == LocalTarget::kBlocked ? "blocked" : "not named";
}

// For a feed as a whole an exception wins over a block line (IsFeedBlocked); for reaching this
// machine or a private network a block line wins over an exception, the address a name led to
// counting as named by a block line of it.
TEST_F(FetchRules, ABlockLineWinsOverAnExceptionForLocalTargets) {
    Load("# every feed with a port on this machine, a few named ones\n"
         "+http://*:*/*\n"
         "+http://intranet.example/*\n"
         "+http://10.0.0.5/feeds/*\n"
         "+http://news.example/*\n"
         "# kept out whatever the exceptions say\n"
         "127.0.0.1:8080/private/*\n"
         "http://10.*\n"
         "regexp:^https?://169\\.254\\.\n"
         "http://[fd*\n"
         "http://news.example/hidden/*\n");
    const struct Case {
        const char* url;
        const char* addressURL;
        LocalTarget rule;
        bool feedBlocked;  // IsFeedBlocked: an exception wins there
    } cases[] = {
        {"http://127.0.0.1:8080/rss.xml", "http://127.0.0.1:8080/rss.xml", LocalTarget::kAllowed, false},
        {"http://localhost:8080/rss.xml", "http://127.0.0.1:8080/rss.xml", LocalTarget::kAllowed, false},
        {"http://[::1]:8080/rss.xml", "http://[::1]:8080/rss.xml", LocalTarget::kAllowed, false},
        {"http://intranet.example/a.xml", "http://192.168.1.5/a.xml", LocalTarget::kAllowed, false},
        {"http://intranet.example/a.xml", nullptr, LocalTarget::kAllowed, false},
        // A block line of the URL, though the wide exception names it too.
        {"http://127.0.0.1:8080/private/a.xml", "http://127.0.0.1:8080/private/a.xml", LocalTarget::kBlocked, false},
        // A block line of the range the name led to.
        {"http://intranet.example/a.xml", "http://10.1.2.3/a.xml", LocalTarget::kBlocked, false},
        // An exception of the very URL does not open a blocked range.
        {"http://10.0.0.5/feeds/x.xml", "http://10.0.0.5/feeds/x.xml", LocalTarget::kBlocked, false},
        {"http://169.254.169.254:80/latest/", "http://169.254.169.254:80/latest/", LocalTarget::kBlocked, false},
        {"http://v6.example:81/x", "http://[fd00::5]:81/x", LocalTarget::kBlocked, false},
        {"http://news.example/hidden/x.xml", "http://10.9.9.9/hidden/x.xml", LocalTarget::kBlocked, false},
        // No exception names it.
        {"http://other.example/x.xml", "http://127.0.0.1/x.xml", LocalTarget::kNotNamed, false},
        {"http://10.2.3.4/x.xml", "http://10.2.3.4/x.xml", LocalTarget::kNotNamed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " at " + (c.addressURL ? c.addressURL : "(none)"));
        EXPECT_STREQ(Name(LocalTargetRule(c.url, c.addressURL)), Name(c.rule));
        EXPECT_EQ(IsFeedBlocked(c.url), c.feedBlocked);
    }
    // Without a document nothing on this machine is named.
    ReleaseFeedBlockLists();
    EXPECT_EQ(LocalTargetRule("http://127.0.0.1:8080/rss.xml", "http://127.0.0.1:8080/rss.xml"),
              LocalTarget::kNotNamed);
}

TEST(FetchURL, TheURLAtItsAddress) {
    const struct {
        const char* url;
        const char* address;
        const char* want;
    } cases[] = {
        {"http://intranet.example/a.xml", "10.1.2.3", "http://10.1.2.3/a.xml"},
        {"https://user:pw@intranet.example:8443/a?b=c@d", "10.1.2.3", "https://user:pw@10.1.2.3:8443/a?b=c@d"},
        {"http://[::1]:81/x", "fd00::5", "http://[fd00::5]:81/x"},
        {"http://host.example", "::ffff:10.0.0.1", "http://10.0.0.1"},
        {"http://host.example:80", "127.0.0.1", "http://127.0.0.1:80"},
        {"http://host.example#frag", "::1", "http://[::1]#frag"},
    };
    for (const auto& c : cases) {
        const sockaddr_storage a = Address(c.address);
        EXPECT_EQ(URLAtAddress(c.url, At(a)), c.want) << c.url << " at " << c.address;
    }
}

// The check of a connection's address: without rules every address of this machine, a private
// network, link-local and the other closed ranges is refused, with its line; public ones pass.
TEST_F(FetchRules, TheAddressCheckRefusesClosedRangesUnlessARuleAllows) {
    Load("+http://named.example/*\n"
         "http://192.168.*\n");
    const struct {
        const char* url;
        const char* address;
        bool open;
        const char* line;  // the refusal, null when none
    } cases[] = {
        {"http://page.example/a.html", "93.184.216.34", true, nullptr},
        {"http://page.example/a.html", "2a00:1450::1", true, nullptr},
        {"http://page.example/a.html", "127.0.0.1", false,
         "Web page http://page.example/a.html refused: its address 127.0.0.1 is on this machine, link-local or "
         "private, and no rule names it"},
        {"http://page.example/a.html", "10.1.2.3", false, nullptr},
        {"http://page.example/a.html", "172.16.0.1", false, nullptr},
        {"http://page.example/a.html", "172.31.255.254", false, nullptr},
        {"http://page.example/a.html", "192.168.1.1", false, nullptr},
        {"http://page.example/a.html", "169.254.169.254", false, nullptr},
        {"http://page.example/a.html", "100.64.0.1", false, nullptr},
        {"http://page.example/a.html", "::1", false, nullptr},
        {"http://page.example/a.html", "fc00::1", false, nullptr},
        {"http://page.example/a.html", "fd12:3456::1", false, nullptr},
        {"http://page.example/a.html", "fe80::1", false, nullptr},
        {"http://page.example/a.html", "::ffff:127.0.0.1", false,
         "Web page http://page.example/a.html refused: its address 127.0.0.1 is on this machine, link-local or "
         "private, and no rule names it"},
        // A rule allows the URL there, but not in the range a block line names.
        {"http://named.example/a.html", "10.1.2.3", true, nullptr},
        {"http://named.example/a.html", "fd00::7", true, nullptr},
        {"http://named.example/a.html", "192.168.0.9", false,
         "Web page http://named.example/a.html refused: its address 192.168.0.9 is on this machine, link-local or "
         "private, and a block line names it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " at " + c.address);
        FetchTargetCheck check;
        check.what = "Web page";
        check.blockList = false;
        check.url = c.url;
        const sockaddr_storage a = Address(c.address);
        EXPECT_EQ(check.AddressAllowed(At(a)), c.open);
        const std::vector<std::string> said = check.TakeRefusals();
        EXPECT_EQ(said.size(), c.open ? 0u : 1u);
        if (c.line && !said.empty()) EXPECT_EQ(said[0], c.line);
        EXPECT_TRUE(check.refusals.empty());
    }
}

}  // namespace
