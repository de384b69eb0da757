// Arbitrary template texts with directives and script blocks compiled and run on a session whose
// output is collected. What is checked: the compile ends, its bytes read back whole, and the run
// ends (loops and nesting are bounded) without reading past the compiled bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/template/compiled_template.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool installed = false;
    if (!installed) {
        HTTPInstallScriptRoom();
        TemplateRunSettings settings = TemplateGetRunSettings();
        settings.maxWhilePasses = 200;
        settings.maxRequestPasses = 1000;
        TemplateSetRunSettings(settings);
        installed = true;
    }
    TemplateCompiler compiler;
    int32_t status = 0;
    std::string bytes;
    if (!compiler.CompileText(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", nullptr, &status,
                              &bytes))
        return 0;
    TemplateReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!reader.Valid()) abort();
    CICHTTP session;
    auto* stream = new CHTTPMemStream("");
    stream->Hold(true);
    session.stream.reset(stream);
    session.sndDiverted = 1;
    session.curOp = opGet;
    TemplateRunInput in;
    in.name = "fuzz";
    RunTemplate(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), in);
    session.sndDiverted = 0;
    session.sndData.clear();
    return 0;
}
