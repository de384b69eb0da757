// REQUEST-TIME of a form page that the form executor sends: the milestones of loading the page's
// template and of building the form's body are there when the page runs (in the order the request
// passes them) and the body's end only after it; a new request starts without any. Times are
// compared for order only, never for their size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/request_timing.h"
#include "http/tags/tag_run.h"
#include "http/template/form_template.h"
#include "http/template/template_loader.h"
#include "tag_items.h"
#include "zp/zp_clock.h"
#include "zr_temp_dir.h"

namespace tag_timing_test {

class TagTiming : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        item = tagtest::Item("Note", 1);
        saved = HTTPGetTemplateLoaderSettings();
        TemplateLoaderSettings t = saved;
        t.folder = dir.path();
        HTTPSetTemplateLoaderSettings(t);
        std::filesystem::create_directories(dir / "en");
    }
    void TearDown() override {
        HTTPSetTemplateLoaderSettings(saved);
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    void Write(const std::string& name, const std::string& text) { std::ofstream(dir / ("en/" + name)) << text; }
    zrtest::TempDir dir{"zr_timing"};
    TemplateLoaderSettings saved;
    CICHTTP s;
    MLItem item;
};

TEST_F(TagTiming, FormBodyAndTemplateMilestones) {
    const std::vector<const char*> keys = {"BODY.SETUPSTART", "TEMPLATE.START", "TEMPLATE.END", "BODY.SETUPEND",
                                           "BODY.STYLEDONE",  "BODY",           "OPEN.START",   "LOGIN"};
    std::string page = "<X-MG-WHITESPACE STRIP>";
    for (const char* k : keys) page += std::string("<X-MG-REQUEST-TIME ") + k + ">|";
    Write("note.html", page);
    for (int request = 0; request < 2; request++) {
        SCOPED_TRACE("request " + std::to_string(request));
        s.Reset();
        s.requestStart = ZPMicroseconds();
        for (int32_t m : s.timingMarks) ASSERT_EQ(m, -1);
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.sndData.clear();
        ASSERT_EQ(HTTPSendFormTemplate(s, "note", &item), 0) << s.sndData;
        // The page's own text follows the response head.
        std::string body = s.sndData.substr(s.sndData.find("\r\n\r\n") + 4);
        std::vector<std::string> shown;
        for (size_t at = 0, bar; (bar = body.find('|', at)) != std::string::npos; at = bar + 1)
            shown.push_back(body.substr(at, bar - at));
        ASSERT_EQ(shown.size(), keys.size()) << body;
        std::vector<long> times;
        for (size_t i = 0; i < 5; i++) {
            ASSERT_TRUE(std::regex_match(shown[i], std::regex(R"(\d+)"))) << keys[i] << ": " << shown[i];
            times.push_back(std::stol(shown[i]));
        }
        for (size_t i = 1; i < times.size(); i++) EXPECT_LE(times[i - 1], times[i]) << keys[i - 1] << " then " << keys[i];
        // Not yet while the body runs; never for what this request did not do.
        EXPECT_EQ(shown[5], "N/A");
        EXPECT_EQ(shown[6], "N/A");
        EXPECT_EQ(shown[7], "N/A");
        EXPECT_GE(s.timingMarks[kMarkBodyEnd], int32_t(times.back()));
    }
}

// A template that is not there: the load began but never ended; the body's set-up likewise.
TEST_F(TagTiming, AMissingTemplateEndsNoMilestone) {
    s.Reset();
    s.requestStart = ZPMicroseconds();
    s.stream.reset(new CHTTPMemStream(""));
    s.sndDiverted = 1;
    EXPECT_NE(HTTPSendFormTemplate(s, "absent", &item), 0);
    EXPECT_GE(s.timingMarks[kMarkBodySetupStart], 0);
    EXPECT_GE(s.timingMarks[kMarkTemplateStart], 0);
    EXPECT_EQ(s.timingMarks[kMarkTemplateEnd], -1);
    EXPECT_EQ(s.timingMarks[kMarkBodySetupEnd], -1);
}

}  // namespace tag_timing_test
