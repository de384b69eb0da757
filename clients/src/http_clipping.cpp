// A clipping apart from the core server: the account's target, the message's header lines, and
// the fetch with the outbound HTTP client, whose 200 answer goes to the host line by line.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "clients/fetch_check.h"
#include "clients/http_client.h"
#include "clients/http_msg.h"
#include "http/dav/client_records.h"

// Turns an import account into a web address, fetches the page and streams it to a ClippingHost as
// message text. ReadClippingAccount must fill the target first; URL and ClippingHeaderLines then
// work from it. FetchClipping runs one GET on a client of its own, while a Fetch object on its
// stack carries state between the body callback and the code after the run. The host gets
// BeginPage, then PageLine for the body's lines, then either EndPage or DropPage; if BeginPage
// fails, neither of those two follows. URL leaves the port out when it is the scheme's own.
std::string ClippingTarget::URL() const {
    const uint16_t standard = secure ? 443 : 80;
    std::string url = secure ? "https://" : "http://";
    url += host;
    if (port != standard) url += ":" + std::to_string(port);
    return url + path;
}

// Marks are peeled off the front of the fields: "!" is required on the host name, a second "!"
// sets form, and a "!" before the UID sets urgent. The host is stored near the end, so after
// kBadHost or kBadURL out->host is still empty.
ClippingRefusal ReadClippingAccount(const ImportAccount& a, ClippingTarget* out) {
    *out = ClippingTarget();
    const char* host = a.hostName;
    if (host[0] != '!') return ClippingRefusal::kBadHost;
    out->form = host[1] == '!';
    host += out->form ? 2 : 1;
    const char* uid = a.UID;
    out->urgent = uid[0] == '!';
    if (out->urgent) uid++;
    // A host text with a path names the page itself; else the UID and the password hold it.
    const char* slash = std::strchr(host, '/');
    // With host name "!!host/news" form is true, the host is "host" and the path "/news"; the UID
    // then gives only the urgent mark.
    if (slash) {
        out->path = slash;
    } else {
        // The test is on the raw UID, before the mark is skipped. A UID of "!" with an empty
        // password therefore passes and ends as path "/", while an empty UID is refused.
        if (!a.UID[0]) return ClippingRefusal::kBadURL;
        out->path = std::string(uid) + a.password;
        // UID "news" and password "/today" join to "news/today", which becomes "/news/today". URL
        // appends the path straight after the host, so it has to start with a slash.
        if (out->path.empty() || out->path[0] != '/') out->path.insert(0, "/");
    }
    out->host.assign(host, slash ? size_t(slash - host) : std::strlen(host));
    if (out->host.empty()) return ClippingRefusal::kNullHost;
    // Zero, negative and too large ports fall back to 80. The scheme follows from the port alone:
    // 443 means https, and other ports mean http.
    out->port = a.Port > 0 && a.Port <= 65535 ? uint16_t(a.Port) : 80;
    out->secure = out->port == 443;
    return ClippingRefusal::kNone;
}

namespace {

// A value inside the quotes of a form-data line: a quote or line end in it would end the line's
// value early, so those are left out.
std::string Quotable(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '"' && c != '\r' && c != '\n') out += c;
    return out;
}

}  // namespace

std::vector<std::string> ClippingHeaderLines(const ClippingTarget& t, const ClippingHeaderFacts& f) {
    std::vector<std::string> out;
    // Each line is cut at 998 characters, so a long URL or date cannot make a longer header line.
    auto line = [&out](const std::string& text) { out.push_back(text.size() > 998 ? text.substr(0, 998) : text); };
    const std::string url = Quotable(t.URL());
    const std::string host = Quotable(t.host);
    // This line and the next two are one folded header: the leading tabs make them continuations,
    // so nothing may be put between them.
    line("X-MG-HTTP-Received: from " + t.host + " [" + f.peerIP + "]");
    line("\tby " + f.domain + " (Rivorovovu HTTP Client v" + f.version + ")");
    line("\ttransient id " + std::to_string(f.transientID) + "; " + f.timeText + " " + f.zoneText);
    line("Date: " + f.dateText);
    line("Subject: " + t.URL());
    line("To: " + f.to);
    if (t.urgent) line("Priority: urgent");
    line("MIME-Version: 1.0");
    // Without a known charset the parameter is left out altogether, not written empty.
    line(f.charset.empty() ? std::string("Content-Type: text/html") : "Content-Type: text/html; charset=" + f.charset);
    // 0xF0E903AC, as the signed 32-bit number it is written as.
    line("X-MG-SiteID: -253164628");
    line("X-MG-Icon-ID: " + std::to_string(f.iconID));
    if (t.form) {
        line("X-MG-Form-ID: 69");
        line("X-MG-Form-Data: 1017 0 \"" + host + "\"");
        line("X-MG-Form-Data: 1023 0 \"" + url + "\"");
        line("X-MG-Form-Data: 1500 0 \"" + url + "\"");
        line("X-MG-Form-Data: 8012 0 \"" + url + "\"");
        line("X-MG-Form-Data: 1501 7 1502");
    } else {
        line("X-MG-Form-ID: 11093");
        line("X-MG-Form-Data: 8010 0 \"" + host + "\"");
    }
    // An answer may carry several Last-Modified headers, and each becomes its own line. The text
    // comes from the remote server, hence Quotable.
    for (const std::string& date : f.lastModified) line("X-MG-Form-Data: 1002 0 \"" + Quotable(date) + "\"");
    return out;
}

namespace {

// The state of one fetch, reached from the client's body callback.
struct Fetch {
    // The client and host are borrowed pointers. FetchClipping sets them and the id before the
    // run, since the callbacks use them unchecked.
    CHTTPClient* client = nullptr;
    int32_t id = -1;
    ClippingHost* host = nullptr;
    CollectorLineReader reader;
    bool began = false;
    bool refused = false;  // the answer is not filed (another status, or the open failed)
    int32_t beginError = 0;
    bool stopped = false;  // the host or the byte limit stopped the fetch
    // Set together with stopped, so the code after the run must test tooLong first to tell the
    // byte limit from a stop by the host.
    bool tooLong = false;
    // Counts the lines handed over, with 2 added to each for its line end.
    uint64_t bytes = 0;

    // Runs on each body callback but acts once: after the first call either began or refused is
    // set. It reads the status from the request, so it must not be called before the answer's
    // status is known.
    void Begin() {
        if (began || refused) return;
        HTTPClientRequest* q = client->FindRequest(id);
        if (!q || q->response.status != 200) {
            // The fetch is not cancelled here. The rest of the body is ignored, and FetchClipping
            // reports the status after the run.
            refused = true;
            return;
        }
        beginError = host->BeginPage(q->response, client->GetPeerIPText());
        if (beginError) {
            refused = true;
            Stop();
            return;
        }
        began = true;
    }
    void Stop() {
        stopped = true;
        client->Cancel();
    }
    static void Line(void* target, const char* text, size_t length, bool) {
        auto* f = static_cast<Fetch*>(target);
        // One chunk can hold many lines, so the reader may still deliver some after the host has
        // said stop; they are dropped here.
        if (f->stopped) return;
        f->bytes += length + 2;
        if (!f->host->PageLine(text, length)) f->Stop();
    }
    static void Body(const void* data, size_t length, int flag, void* userData) {
        auto* f = static_cast<Fetch*>(userData);
        f->Begin();
        if (!f->began || f->stopped) return;
        // The end call brings no page data to add. Finish lets the reader hand over what it still
        // holds, such as a last line without a line end.
        if (flag == kHTTPBodyEnd) {
            f->reader.Finish(Line, f);
            return;
        }
        // Tested before the chunk reaches the reader, so nothing of a chunk that would pass the
        // limit gets to the host. With bytes at 0, a chunk of exactly kClippingMaxBytes still goes
        // through.
        if (f->bytes + length > kClippingMaxBytes) {
            f->tooLong = true;
            f->Stop();
            return;
        }
        f->reader.More(static_cast<const char*>(data), length, Line, f);
    }
};

void LogF(ClippingHost* host, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogF(ClippingHost* host, int level, const char* format, ...) {
    // Longer text is cut to fit the buffer by vsnprintf, which matters for log lines that hold a
    // full URL.
    char text[1200];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    host->Log(level, text);
}

}  // namespace

ClippingResult FetchClipping(const ClippingTarget& target, uint32_t timeoutSeconds, const char* userName,
                             ClippingHost* host) {
    ClippingResult result;
    CHTTPClient client;
    client.SetTimeout(timeoutSeconds);
    const std::string url = target.URL();
    Fetch f;
    f.client = &client;
    f.host = host;
    f.id = client.AddGetRequest(url.c_str(), "*/*");
    if (f.id < 0) {
        LogF(host, 0, "Error collecting clippings for user %s: bad URL", userName);
        result.outcome = ClippingOutcome::kFailed;
        return result;
    }
    client.SetRequestUserAgent(f.id, "MG HTTP Sucker");
    // The request keeps a plain pointer to f. That holds because the run below is inline and ends
    // before f goes out of scope.
    client.SetResponseBodyCallback(f.id, Fetch::Body, &f);
    // The page, and every page a redirect leads to, from public addresses only unless the rules
    // allow its URL on this machine or a private network.
    FetchTargetCheck check;
    check.client = &client;
    check.what = "Web page";
    check.blockList = false;
    // Has to be set before the run, or the first connection would be made without the check.
    client.SetConnectCheck(FetchTargetCheck::Check, &check);
    const ZPErr run = client.RunRequestsInline(false);
    for (const std::string& line : check.TakeRefusals())
        LogF(host, 0, "Error collecting clippings for user %s: %s", userName, line.c_str());
    HTTPClientRequest* q = client.FindRequest(f.id);
    // The request's own result is preferred; the run's result stands in when the request can't be
    // found.
    const ZPErr r = q ? q->result : run;
    result.status = q && q->response.status > 0 ? q->response.status : 0;
    result.error = r;
    // A 200 answer without a body (or whose body never came) is a page of headers only.
    if (r == 0 && !f.began && !f.refused && result.status == 200) f.Begin();
    result.bytes = f.bytes;
    // BeginPage succeeded, so a message is open at the host and must be closed by exactly one of
    // EndPage and DropPage.
    if (f.began) {
        if (r == 0 && !f.stopped) {
            const CollectorVerdict v = host->EndPage();
            result.outcome = v == CollectorVerdict::kFiled      ? ClippingOutcome::kFiled
                             : v == CollectorVerdict::kRejected ? ClippingOutcome::kRejected
                                                                : ClippingOutcome::kAborted;
            return result;
        }
        // The transfer failed or was stopped midway, so the partial page is thrown away before the
        // cause is sorted out.
        host->DropPage();
        if (f.tooLong) {
            LogF(host, 0, "Error collecting clippings for user %s: the page at %s is longer than %llu bytes", userName,
                 url.c_str(), static_cast<unsigned long long>(kClippingMaxBytes));
            result.outcome = ClippingOutcome::kCut;
        } else if (f.stopped) {
            result.outcome = ClippingOutcome::kAborted;
        } else if (r == kHTTPClnTimeout) {
            LogF(host, 3, "Stream timed out, closing");
            result.outcome = ClippingOutcome::kTimedOut;
        } else {
            LogF(host, 1, "Connection error: %d; closing", int(r));
            result.outcome = ClippingOutcome::kCut;
        }
        return result;
    }
    // Tested before the status, because BeginPage runs only for a 200 answer and the status test
    // would not catch this case. The host's error replaces the client's in the result.
    if (f.beginError) {
        LogF(host, 1, "Connection error: %d; closing", int(f.beginError));
        result.error = f.beginError;
        result.outcome = ClippingOutcome::kAborted;
    } else if (result.status > 0 && result.status != 200) {
        // A status that did arrive decides the outcome even if the connection failed afterwards.
        LogF(host, 0, "Error collecting clippings for user %s: %s answered %d", userName, url.c_str(),
             int(result.status));
        result.outcome = ClippingOutcome::kStatus;
    } else if (r == kHTTPClnTimeout) {
        LogF(host, 3, "Stream timed out, closing");
        result.outcome = ClippingOutcome::kTimedOut;
    } else if (r == kHTTPClnPeerRefused) {
        // Nothing is logged here: the lines from TakeRefusals were written right after the run.
        result.outcome = ClippingOutcome::kRefused;
    } else if (r == kHTTPClnMemory) {
        LogF(host, 0, "Error connecting: not enough memory");
        result.outcome = ClippingOutcome::kFailed;
    } else if (client.GetConnectionCount() == 0) {
        // No connection was ever counted, which separates a silent host from one that failed after
        // connecting.
        LogF(host, 0, "Error connecting to %s for user %s: remote host did not respond", target.host.c_str(),
             userName);
        result.outcome = ClippingOutcome::kNoAnswer;
    } else {
        LogF(host, 1, "Connection error: %d; closing", int(r));
        result.outcome = ClippingOutcome::kFailed;
    }
    return result;
}

ClippingStats& HTTPClippingStats() {
    // One object for the whole process, made on first use; sessions add to it through the returned
    // reference.
    static ClippingStats stats;
    return stats;
}
