// Helpers for the HTML, alternative-body and WML writer tests: running a writer over events,
// and checking its output with real parsers (xmllint, html5lib) through a Python script.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/cfg_mime.h"
#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "doc/dt_html.h"
#include "doc/mimetype.h"
#include <memory>
#include "doc_test_sinks.h"

namespace doctest {

// A "MIME Types" list for the life of the object, looked up as the program does; the previous
// default loader and lookup come back after.
class ScopedMIMETypes {
public:
    ScopedMIMETypes() {
        savedLookup_ = SetMIMETypeLookup(nullptr);
        InstallMIMETypeHook();
        saved_ = CfgDefaultLoader();
        loader_ = std::make_unique<CISCfgLoader>();
        loader_->MIMETypesDoc = std::make_unique<tCfgMIMEData>();
        const std::string doc =
            "image/gif GIFf ogle .gif\n"
            "image/png PNGf ogle .png\n"
            "video/mpeg MPEG TVOD .mpg\n"
            "audio/x-wav WAVE TVOD .wav\n"
            "text/plain TEXT ttxt .txt\n";
        ok = loader_->MIMETypesDoc->Load(doc.data(), doc.size(), nullptr, 0) == 1;
    }
    ~ScopedMIMETypes() {
        loader_.reset();
        CfgSetDefaultLoader(saved_);
        SetMIMETypeLookup(savedLookup_);
    }
    bool ok = false;

private:
    std::unique_ptr<CISCfgLoader> loader_;
    CCfgLoader* saved_ = nullptr;
    MIMETypeLookupFn savedLookup_ = nullptr;
};

// Runs cmd and returns its standard output; *rc gets the exit status.
inline std::string RunCapture(const std::string& cmd, int* rc) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Writes text to a fresh temporary file and returns its path (removed by the caller).
inline std::string TempFile(const std::string& text, const char* suffix) {
    std::string path = std::string("/tmp/zr_doc_html_XXXXXX") + suffix;
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    const int fd = mkstemps(name.data(), int(std::string(suffix).size()));
    if (fd < 0) return {};
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w <= 0) break;
        off += size_t(w);
    }
    close(fd);
    return name.data();
}

// Runs the checker in the given mode; returns its output and sets *rc.
inline std::string CheckHTML(const std::string& mode, const std::string& text, int* rc) {
    const std::string path = TempFile(text, mode == "xml" || mode == "wml" ? ".xml" : ".html");
    const std::string cmd =
        std::string("/usr/bin/python3 ") + ZR_SOURCE_DIR + "/doc/tests/data/check_html.py " + mode + " " + path + " 2>&1";
    std::string out = RunCapture(cmd, rc);
    std::remove(path.c_str());
    return out;
}

// A writer set up on a string sink with the given frame and code pages.
struct HtmlRun {
    explicit HtmlRun(uint32_t nested = 3, uint16_t src = 65001, uint16_t dst = 65001, bool qp = false) {
        w.SetNested(nested);
        w.SetSrcCharSet(src);
        w.SetDstCharSet(dst);
        if (qp) w.SetQPEncode(1);
    }
    int32_t Init() { return w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr); }
    // Text through Body; then the end of the document.
    std::string Finish() {
        status = w.Body(nullptr, 0);
        return sink.text;
    }
    int32_t Text(const std::string& t) { return w.Body(t.data(), t.size()); }
    CDTTextHTML w;
    StringDocBuf sink;
    int32_t status = 0;
};

}  // namespace doctest
