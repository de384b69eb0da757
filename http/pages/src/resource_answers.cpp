// Where the server hands the paths that need no stored page to this room: before any login (the
// resource folders, the generated images, the challenge) and once the GET's connection is set
// up (the resource folders with the session's own packages); and the transparent spacer.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/pages/resource_pages.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"

void ParseSpacerSize(const char* text, int32_t* width, int32_t* height) {
    auto number = [](const char** p) {
        int64_t n = 0;
        while (isdigit(static_cast<unsigned char>(**p))) {
            if (n < 100000) n = n * 10 + (**p - '0');
            (*p)++;
        }
        return n;
    };
    const char* p = text ? text : "";
    int64_t w = number(&p), h = 0;
    if (*p == 'x' || *p == 'X') {
        p++;
        h = number(&p);
    }
    w = std::clamp<int64_t>(w, 1, 256);
    h = h < 1 ? w : std::min<int64_t>(h, 256);
    *width = int32_t(w);
    *height = int32_t(h);
}

int32_t MakeTransparentSpacer(int32_t width, int32_t height, ZPHandle* out, int32_t* outWidth, int32_t* outHeight,
                              int32_t* outColours) {
    *out = 0;
    CDIBitmap bitmap;
    if (!bitmap.Create(std::clamp(width, 1, 256), std::clamp(height, 1, 256), kDIBIndexed)) return 1002;
    bitmap.Clear();
    bitmap.iNumColors = 0;
    bitmap.SetPaletteEntry(0, 255, 255, 255);
    bitmap.iTransparent = 0;
    uint64_t h = 0;
    int32_t r = bitmap.SaveAs(&h, kFormatGIFRunLength, 0);
    if (r) return r;
    if (!h) return 1002;
    *out = h;
    *outWidth = bitmap.iWidth;
    *outHeight = bitmap.iHeight;
    *outColours = bitmap.iNumColors;
    return 0;
}

namespace {

bool IsResourceFolder(const char* segment) {
    return segment && (strcasecmp(segment, "Icons") == 0 || strcasecmp(segment, "Pictures") == 0 ||
                       strcasecmp(segment, "Sounds") == 0);
}

// SendResource's outcome answered: 404 for nothing found, 500 for a failure.
void Answer(CICHTTP& s, ZPErr r) {
    if (r == 0 || r == -1) {
        s.curOp = opDone;
        return;
    }
    if (r == 1081) s.HTTPSendResponse(404, kMsgResourceNotFound, s.curHTTPPath, 1081, nullptr, true);
    else if (!s.headersSent) s.HTTPSendResponse(500, kMsgResourceFailed, s.curHTTPPath, r, nullptr, true);
    s.curOp = opDone;
}

bool BeforeLogin(CICHTTP& s, bool anonymous) {
    CURLParser* u = s.pURLParser.get();
    if (!u || u->SegmentCount() == 0) return false;
    const char* first = u->Segment(0);
    if (IsResourceFolder(first)) {
        ZPErr r = s.SendResource(1);
        // Without credentials there is no login to wait for: the resource set is all there is.
        if (r == 1081 && anonymous) r = s.SendResource(0);
        if (r == 1081 && !anonymous) return false;
        Answer(s, r);
        return true;
    }
    if (strcasecmp(first, "__Challenge") == 0) {
        s.DoChallenge();
        return true;
    }
    if (strcasecmp(first, "__GetChallenge") == 0) {
        s.DoGetChallenge();
        return true;
    }
    const char* image = u->LoginPath() ? u->Segment(1) : first;
    if (image && strcasecmp(image, "__Color") == 0) {
        s.DoColourBlock();
        return true;
    }
    if (image && strcasecmp(image, "__Gradient") == 0) {
        s.DoGradient();
        return true;
    }
    return false;
}

bool FullPass(CICHTTP& s) {
    CURLParser* u = s.pURLParser.get();
    if (!u || u->SegmentCount() == 0 || !IsResourceFolder(u->Segment(0))) return false;
    Answer(s, s.SendResource(0));
    return true;
}

}  // namespace

void HTTPInstallResourcePages() {
    HTTPResourceAnswers answers;
    answers.beforeLogin = BeforeLogin;
    answers.fullPass = FullPass;
    HTTPSetResourceAnswers(answers);
}
