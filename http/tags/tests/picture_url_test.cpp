// Picture URLs: where the base of shared pictures and site images comes from (logged in or not,
// TLS or plain, non-secure shared content allowed or not, a site with or without a plain-HTTP
// entry, the browser) and the resource names, own or shared, by name or by number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/tags/picture_url.h"
#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_rez.h"

namespace {

constexpr char kMSIE10[] = "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)";
constexpr char kMSIE9[] = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)";
constexpr char kOther[] = "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/120.0";

// The bytes of a resource file holding two pictures: number 300 and "Sunset".
std::string OwnPictures() {
    ZPHandle image = ZPNewHandle(0);
    CMemFile memory;
    EXPECT_EQ(memory.AdoptHandle(&image), 0);
    CRezFmt rez;
    EXPECT_EQ(rez.CreateOn(&memory, 0, 0), 0);
    const unsigned char sunset[] = "\x06Sunset";
    for (int16_t id : {300, 301}) {
        ZPHandle h = ZPNewHandle(1);
        EXPECT_EQ(rez.AddResource(h, ZPMakeFourCC('P', 'I', 'C', 'T'), id, id == 301 ? sunset : nullptr), 0);
    }
    EXPECT_EQ(rez.UpdateResFile(), 0);
    ZPHandle h = memory.GetHandle();
    std::string bytes(static_cast<const char*>(ZPLockHandle(h)), size_t(memory.GetSize()));
    ZPUnlockHandle(h);
    return bytes;
}

class PictureURL : public ::testing::Test {
  protected:
    PictureURL() : fSites(HTTPSiteMap()), fDomains(HTTPDomainMap()) {}
    void SetUp() override {
        HTTPSiteMap().Clear();
        HTTPDomainMap().Clear();
        s.stream.reset(new CHTTPMemStream(""));
        snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
        snprintf(s.localAddress, sizeof s.localAddress, "127.0.0.1");
        snprintf(s.userID, sizeof s.userID, "ann");
        fOwn = OwnPictures();
        auto* file = new CRezFmt;
        ASSERT_EQ(file->ReadMapFromImage(fOwn.data(), fOwn.size()), 0);
        s.resources.AdoptSessionFile(file, nullptr);
    }
    void TearDown() override {
        s.resources.Reset();
        HTTPSiteMap() = fSites;
        HTTPDomainMap() = fDomains;
    }
    static void AddRow(uint16_t port, int kind) {
        HTTPSLEntry r;
        snprintf(r.siteName, sizeof r.siteName, "demo");
        snprintf(r.hostName, sizeof r.hostName, "demo.example");
        snprintf(r.certificateName, sizeof r.certificateName, "%s", kind == 1 ? "server" : "");
        r.port = port;
        r.kind = kind;
        ASSERT_EQ(HTTPSiteMap().AddOrReplace(&r), 0);
    }
    std::string URL(const char* name) {
        char out[1024];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(MakePictureURL(s, out, sizeof out, name), out);
        return out;
    }
    CICHTTP s;
    std::string fOwn;
    CHTTPSLEntryMap fSites, fDomains;
};

// The base in front of shared pictures and site images: the site's plain-HTTP address only for a
// logged-in page over TLS that may reference shared content over plain HTTP; the request's own
// TLS address instead for a browser that needs it when that is not allowed.
TEST_F(PictureURL, SharedBaseByConnectionSettingAndBrowser) {
    const struct {
        const char* row;
        bool login, secure;
        int32_t allowed;  // the "non-secure shared content allowed" member
        bool plainRow;    // the site has a plain-HTTP entry on port 8080
        const char* agent;
        const char* name;
        const char* url;
    } cases[] = {
        {"plain request", true, false, 1, true, kMSIE10, "$Clouds", "/Pictures/$$Clouds"},
        {"not logged in", false, true, 1, true, kMSIE10, "logo.gif", "/Images/logo.gif"},
        {"TLS, allowed", true, true, 1, true, kOther, "$Clouds", "http://demo.example:8080/Pictures/$$Clouds"},
        {"TLS, allowed, image", true, true, 1, true, kOther, "logo.gif", "http://demo.example:8080/Images/logo.gif"},
        {"TLS, allowed, number", true, true, 1, true, kOther, "128", "http://demo.example:8080/Pictures/$128"},
        {"TLS, allowed, MSIE 10", true, true, 1, true, kMSIE10, "logo.gif", "http://demo.example:8080/Images/logo.gif"},
        {"TLS, allowed, no plain entry", true, true, 1, false, kMSIE10, "logo.gif", "/Images/logo.gif"},
        {"TLS, not allowed, MSIE 10", true, true, 0, true, kMSIE10, "logo.gif", "https://demo.example:8443/Images/logo.gif"},
        {"TLS, not allowed, MSIE 9", true, true, 0, true, kMSIE9, "logo.gif", "/Images/logo.gif"},
        {"TLS, not allowed, other", true, true, 0, true, kOther, "$Clouds", "/Pictures/$$Clouds"},
        {"TLS, allowed, own by name", true, true, 1, true, kOther, "$Sunset", "/Login/Pictures/$$Sunset"},
        {"TLS, allowed, own by number", true, true, 1, true, kOther, "300", "/Login/Pictures/$300"},
        {"not logged in, own name", false, true, 1, true, kOther, "$Sunset", "/Pictures/$$Sunset"},
        {"TLS, allowed, user file", true, true, 1, true, kOther, "~pic.gif", "/~ann/pic.gif"},
        {"TLS, allowed, absolute", true, true, 1, true, kOther, "/pics/p.png", "/pics/p.png"},
        {"TLS, allowed, relative", true, true, 1, true, kOther, "./a b.gif", "a%20b.gif"},
    };
    for (const auto& c : cases) {
        HTTPSiteMap().Clear();
        AddRow(8443, 1);
        if (c.plainRow) AddRow(8080, 0);
        s.isUserLogin = c.login;
        s.isSecure = c.secure;
        s.hostPort = c.secure ? 8443 : 8080;
        s.settings.disableNonSecureSharedContent = c.allowed;
        s.reqHeaders.Set("user-agent", c.agent);
        EXPECT_EQ(URL(c.name), c.url) << c.row;
    }
}

// The URL is cut at the room given and always terminated; no room leaves the buffer alone, and a
// null buffer gives an empty text.
TEST_F(PictureURL, CutAtTheRoomGiven) {
    AddRow(8080, 0);
    s.isUserLogin = 1;
    s.isSecure = 1;
    s.hostPort = 8443;
    char small[12];
    EXPECT_STREQ(MakePictureURL(s, small, sizeof small, "logo.gif"), "http://demo");
    char untouched[4] = {'a', 'b', 'c', 0};
    MakePictureURL(s, untouched, 0, "logo.gif");
    EXPECT_STREQ(untouched, "abc");
    EXPECT_STREQ(MakePictureURL(s, nullptr, 16, "logo.gif"), "");
    EXPECT_EQ(URL(""), "");
    EXPECT_EQ(URL(nullptr), "");
}

}  // namespace
