// The server-variable expander (message files, replies, event texts, the statistics model)
// over arbitrary templates, for a logged-in session with a file in hand; and the options
// of the listing commands, parsed as the listings take them.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host_fixture.h"
#include "listing/QLFTypesFtpBuildDir.h"
#include "monitor/QLFTypesServerVarsToStr.h"

namespace {

using hosttest::HostFixture;
using hosttest::HostSession;

struct Site {
    HostFixture f;
    TQLFUserAcct* ann = &f.AddUser("ann", {{"home", "RWDAMLSK"}});
    std::string file = f.File("home/a b%.txt", "0123456789");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Its folders inside the run's scratch folder, which goes when the run ends.
    static const bool scratch = setenv("QF_TEST_TMPDIR", qffuzz::ScratchDir().c_str(), 1) == 0;
    (void)scratch;
    static Site* site = new Site;
    const std::string text(reinterpret_cast<const char*>(data), size);
    HostSession s(site->f, site->ann);
    site->f.core.TagsVarsToStr(&s.client, text);
    TQLFServerVarsContext ctx = site->f.core.VarsContext(&s.client, &site->file);
    QFEngine_TagsVarsToStr(ctx, text, "230-");
    QFEngine_TagsVarsToLines(ctx, text);
    TQLFServerVarsContext bare;  // every source missing
    QFEngine_TagsVarsToStr(bare, text);
    for (TQLFListFormat format : {TQLFListFormat::Long, TQLFListFormat::Names, TQLFListFormat::Machine})
        QLFParseListParams(text, format);
    return 0;
}
