// The HTML rewriting's speed: MB/s of the first-pass rewriting (sanitising and URL detection on)
// over 2 MB of mail-like HTML, beside xmllint --html reading and writing the same file (timed in
// the same run by the CPU time of its process; counter peer_xmllint_MBps).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>

#include "mime/html_rewrite.h"

namespace {

// Newsletter-like HTML: tables, styled paragraphs, links, pictures, some URLs in the text, a few
// handlers and a script now and then, about 2 MB.
const std::string& MailHTML() {
    static const std::string html = [] {
        std::mt19937 rng(7);
        std::string s = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
                        "<style>p{margin:0} td{font-family:Arial}</style></head><body bgcolor=\"#ffffff\">\n";
        int n = 0;
        while (s.size() < (2u << 20)) {
            n++;
            s += "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr><td class=\"c\" "
                 "style=\"padding:8px;color:#333333\">";
            s += "<p style=\"font-size:14px\">Item " + std::to_string(n) +
                 ": read more at http://www.example.com/items/" + std::to_string(rng() % 100000) +
                 " or write to news@example.com today.</p>";
            s += "<a href=\"https://www.example.com/click?id=" + std::to_string(rng()) +
                 "&amp;src=mail\"><img src=\"https://img.example.com/p" + std::to_string(n % 50) +
                 ".png\" width=\"120\" height=\"80\" alt=\"picture\" border=\"0\"></a>";
            if (n % 25 == 0) s += "<div onmouseover=\"track(" + std::to_string(n) + ")\">offer</div>";
            if (n % 97 == 0) s += "<script>var t=" + std::to_string(n) + ";</script>";
            s += "</td></tr></table>\n";
        }
        return s + "</body></html>\n";
    }();
    return html;
}

double ChildCPUSeconds() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// xmllint --html parsing and writing the file, best of three, by its process's CPU time.
double PeerRate(const std::string& text) {
    char path[] = "/tmp/htmlbenchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    FILE* f = fdopen(fd, "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
        double t0 = ChildCPUSeconds();
        std::string cmd = std::string("xmllint --html --nowarning ") + path + " > /dev/null 2>&1";
        if (system(cmd.c_str()) == -1) break;
        best = std::min(best, ChildCPUSeconds() - t0);
    }
    remove(path);
    return best > 0 && best < 1e9 ? text.size() / 1e6 / best : 0;
}

void BM_FixAltBodyHTML(benchmark::State& state) {
    const std::string& html = MailHTML();
    tHTMLRewriteEnv env;
    std::string out;
    for (auto _ : state) {
        uint32_t flags = 0;
        RewriteHTMLText(html.data(), html.size(), env, &out, &flags);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(html.size()) * state.iterations());
    state.counters["peer_xmllint_MBps"] = PeerRate(html);
}
BENCHMARK(BM_FixAltBodyHTML)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
