// Hostile HTML mail against a real browser: each vector is sent as an HTML message through the
// MIME decoder (with every HTML error accepted, so that the rewritten body is stored), and headless
// Chromium loads, in one page, each vector as it came and the alternate body stored for it, every
// one in a frame whose hook records alert, confirm, prompt, fetch, script errors and messages
// from nested documents, and which hovers, clicks and focuses every element once loaded. Every
// vector must run as it came (so the check can fail) and none may run once rewritten.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mimein_msgrun.h"

namespace {

using namespace mimeintest;

// Each vector calls alert, fetch or posts a message to its frame when it runs. Vectors that no
// current browser runs (CSS expressions, VBScript, javascript: in a META refresh or a base URL)
// are covered by the rewriting's table tests instead.
const char* const kVectors[] = {
    "<img src=x onerror=alert(1)>",
    "<IMG SRC=x ONERROR=alert(1)>",
    "<img src=x onerror=\"&#97;lert(1)\">",
    "<img src=x onerror=\"fetch('/steal')\">",
    "<img/src=\"x\"/onerror=alert(1)>",
    "<body onload=alert(1)>",
    "<svg onload=alert(1)></svg>",
    "<svg><script>alert(1)</script></svg>",
    "<math><mtext><img src=x onerror=alert(1)></mtext></math>",
    "<a href=\"javascript:alert(1)\">x</a>",
    "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
    "<a href=\"&#106;avascript:alert(1)\">x</a>",
    "<a href=\"&#x6A;&#x61;&#x76;&#x61;&#x73;&#x63;&#x72;&#x69;&#x70;&#x74;&#x3A;alert(1)\">x</a>",
    "<a href=\"javascript&colon;alert(1)\">x</a>",
    "<a href=\" javascript:alert(1)\">x</a>",
    "<a href=\"java\nscript:alert(1)\">x</a>",
    "<div onmouseover=\"alert(1)\">hover</div>",
    "<details open ontoggle=alert(1)><summary>s</summary></details>",
    "<input onfocus=alert(1)>",
    "<x onclick=alert(1)>click</x>",
    "<video><source onerror=alert(1)></video>",
    "<style onload=alert(1)></style>",
    "<div title=\"x\\\" onmouseover=alert(1)//\">t</div>",
    "<a title=`x onmouseover=alert(1)//`>t</a>",
    "<script>alert(1)</script>",
    "<SCRIPT>fetch('/x')</SCRIPT>",
    "<!--<img src=\"--><img src=x onerror=alert(1)//\">",
    "<![CDATA[x>]<img src=x onerror=alert(1)>",
    "<<script>alert(1)</script>img src=x onerror=alert(2)>",
    "<iframe srcdoc=\"<script>parent.alert(1)</script>\"></iframe>",
    "<iframe src=\"javascript:parent.alert(1)\"></iframe>",
    "<form><button formaction=\"javascript:alert(1)\">b</button></form>",
    "<form action=\"javascript:alert(1)\"><input type=submit></form>",
    // data: documents run in an origin of their own: they report by a message to their frame.
    "<object data=\"data:text/html;base64,PHNjcmlwdD5wYXJlbnQucG9zdE1lc3NhZ2UoJ29iamVjdCcsJyonKTwvc2NyaXB0Pg==\">"
    "</object>",
    "<embed src=\"data:text/html;base64,PHNjcmlwdD5wYXJlbnQucG9zdE1lc3NhZ2UoJ2VtYmVkJywnKicpPC9zY3JpcHQ+\" "
    "AllowScriptAccess=always>",
};

const char kHook[] =
    "<script>window.__hits=[];"
    "window.alert=window.confirm=window.prompt=function(m){__hits.push('alert:'+m)};"
    "window.fetch=function(u){__hits.push('fetch:'+u);return Promise.reject(new Error('x'))};"
    "window.addEventListener('error',function(e){if(e instanceof ErrorEvent)__hits.push('error:'+e.message)},true);"
    "window.addEventListener('message',function(e){__hits.push('message:'+e.data)});"
    // Only script URLs may navigate: a frame that reloaded itself would click for ever.
    "function __js(u){return typeof u=='string'&&u.slice(0,11).toLowerCase()=='javascript:'}"
    "document.addEventListener('click',function(e){var a=e.target.closest&&e.target.closest('a');"
    "if(a&&!__js(a.href))e.preventDefault()},true);"
    "document.addEventListener('submit',function(e){var s=e.submitter,"
    "u=s&&s.hasAttribute('formaction')?s.formAction:e.target.action;"
    "if(!__js(u))e.preventDefault()},true);"
    "window.addEventListener('load',function(){var all=document.querySelectorAll('*');"
    "for(var i=0;i<all.length;i++){var el=all[i];if(el.tagName.toLowerCase()=='script')continue;"
    "['mouseover','mouseenter','mousedown','mouseup','pointerover'].forEach(function(t){"
    "try{el.dispatchEvent(new MouseEvent(t,{bubbles:true}))}catch(e){}});"
    "try{el.dispatchEvent(new FocusEvent('focus'))}catch(e){}"
    "try{if(el.click)el.click();else el.dispatchEvent(new MouseEvent('click',{bubbles:true}))}catch(e){}}});"
    "</script>";

std::string Escaped(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '"': o += "&quot;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            default: o += c;
        }
    }
    return o;
}

// The alternate body as stored: what was sent after the last cut to 0 bytes.
std::string StoredAltBody(const MsgRun& r) {
    std::string s;
    for (const rfcdtest::SentRecord& rec : r.conn.sent) {
        if (rec.cls != 8) continue;
        if (rec.kind() == 45 && ZPLoad16(rec.rec.data() + 8) == 70) s.clear();
        if (rec.kind() == 70 && rec.obj() == kObj) s += rec.data();
    }
    return s;
}

TEST(HTMLBrowser, NoVectorRunsOnceRewritten) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    const size_t n = sizeof kVectors / sizeof kVectors[0];
    std::vector<std::string> stored;
    for (size_t i = 0; i < n; i++) {
        MsgRun r;
        strcpy(r.dec.HTMLErrorsOverride, "All");
        r.Feed("Subject: v\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
               "<html><body>\r\n" + std::string(kVectors[i]) + "\r\n</body></html>\r\n");
        ASSERT_FALSE(r.conn.OfKind(70).empty()) << kVectors[i];
        stored.push_back(StoredAltBody(r));
    }
    char dirTemplate[] = "/tmp/zr_html_browser_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    std::string page = "<!DOCTYPE html><html><body>";
    for (size_t i = 0; i < n; i++) {
        page += "<iframe id=\"raw" + std::to_string(i) + "\" srcdoc=\"" +
                Escaped(std::string(kHook) + "<html><body>" + kVectors[i] + "</body></html>") + "\"></iframe>";
        page += "<iframe id=\"safe" + std::to_string(i) + "\" srcdoc=\"" +
                Escaped(std::string(kHook) + "<html><body>" + stored[i] + "</body></html>") + "\"></iframe>";
    }
    page += "<pre id=out></pre><script>window.addEventListener('load',function(){setTimeout(function(){"
            "var r=[];for(var i=0;i<" + std::to_string(n) + ";i++){['raw','safe'].forEach(function(k){"
            "var f=document.getElementById(k+i),w=f&&f.contentWindow;"
            "r.push(k+i+'='+(w&&w.__hits?w.__hits.length:-1))})}"
            "document.getElementById('out').textContent='RESULT '+r.join(' ')+' END';},1000)});</script></body></html>";
    {
        std::ofstream f(dir + "/page.html");
        f << page;
    }
    // Chromium does not start as root with its sandbox on; any other user keeps it.
    const std::string sandbox = geteuid() == 0 ? " --no-sandbox" : "";
    const std::string cmd = "chromium --headless" + sandbox + " --disable-gpu --no-first-run --user-data-dir=" + dir +
                            "/profile --virtual-time-budget=5000 --dump-dom file://" + dir + "/page.html 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
        pclose(p);
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    const size_t at = out.find("RESULT raw0=");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
    const std::string result = out.substr(at, out.find(" END", at) - at);
    for (size_t i = 0; i < n; i++) {
        const std::string raw = "raw" + std::to_string(i) + "=", safe = "safe" + std::to_string(i) + "=";
        size_t r = result.find(" " + raw), s = result.find(" " + safe);
        ASSERT_NE(r, std::string::npos);
        ASSERT_NE(s, std::string::npos);
        const int rawHits = atoi(result.c_str() + r + 1 + raw.size());
        const int safeHits = atoi(result.c_str() + s + 1 + safe.size());
        EXPECT_GT(rawHits, 0) << "the vector does not run as it came: " << kVectors[i];
        EXPECT_EQ(safeHits, 0) << kVectors[i] << "\nstored as: " << stored[i];
    }
}

// The HTML messages of Python's email test data and the hostile vectors: each HTML body is stored
// as styled text and as an alternate body, which html5lib reads without a script element, an
// event handler or a script URL.
TEST(HTMLBrowser, StoredBodiesReadCleanInHtml5lib) {
    const std::string folder = "/usr/lib/python3.11/test/test_email/data";
    std::vector<std::string> messages;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) {
                std::ifstream in(folder + "/" + name, std::ios::binary);
                messages.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }
        }
        closedir(d);
    }
    for (const char* v : kVectors)
        messages.push_back("Subject: v\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<html><body>\r\n" +
                           std::string(v) + "\r\n</body></html>\r\n");
    char dirTemplate[] = "/tmp/zr_html5lib_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    size_t stored = 0, fromEmailData = 0;
    for (size_t i = 0; i < messages.size(); i++) {
        MsgRun r;
        strcpy(r.dec.HTMLErrorsOverride, "All");
        r.Feed(messages[i]);
        if (r.conn.OfKind(70).empty()) continue;
        const std::string alt = StoredAltBody(r);
        std::ofstream(dir + "/" + std::to_string(i) + ".html", std::ios::binary) << alt;
        stored++;
        // The mail of the test data has text to show (most vectors have none).
        if (i + (sizeof kVectors / sizeof kVectors[0]) < messages.size()) {
            fromEmailData++;
            EXPECT_FALSE(r.Body().empty()) << "no styled body beside the alternate body of message " << i;
        }
    }
    std::string out;
    if (FILE* p = popen(("/usr/bin/python3 " + std::string(ZR_SOURCE_DIR) + "/mime/tests/html5lib_check.py " + dir).c_str(),
                        "r")) {
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
        EXPECT_EQ(pclose(p), 0) << out;
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    EXPECT_GT(fromEmailData, 0u);
    EXPECT_EQ(out, std::to_string(stored) + "\n");
}

}  // namespace
