// Arbitrary rule lines and expressions into the rule parser, the expression parser and the
// evaluator, and the loaded rules against arbitrary header lines: nothing may be read or written
// out of bounds, the stack must hold, and every tree and rule set must be freed.
#include <cstdint>
#include <cstring>
#include <string>

#include "mime/imrfcd.h"
#include "mime/mail_rule_expr.h"
#include "mime/mail_rules.h"

static void quietPrint(int, const char*, ...) {}

// Input: one byte of mode, then text. Mode bit 0: the text is an expression (bit 1: statement
// mode) evaluated against a decoder; else the text is a rule document whose rules are then
// checked against each of its own lines as a header, a link and the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    CIMRFCd dec;
    dec.Variables.Set("x", "41");
    dec.Variables.Set("list", "a,b,c");
    if (mode & 1) {
        CMailRuleExpr expr(&dec, (mode & 2) == 0);
        CParseNode* tree = expr.BuildParseTree(text.data(), text.size());
        if (tree) {
            char printed[512];
            expr.PrintTree(printed, sizeof printed, tree, true);
            CParseNode* copy = tree->CopyOf();
            int64_t v = 0;
            bool n = false;
            (void)expr.EvalParseTree(tree, &v, &n);
            if (copy) (void)expr.EvalParseTree(copy, &v, &n);
            DestroyParseTree(copy);
        }
        DestroyParseTree(tree);
        return 0;
    }
    ClearMailRules();
    CMailRules::HandleFilterData(text.data(), text.size(), true);
    {
        CMailRules checker(&dec);
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(start, nl - start);
            int32_t stop = 0;
            if (checker.BeginCheck(line.c_str()) == 1) {
                for (int i = 0; i < 50 && checker.CheckHeader(&stop); i++) {
                    char buf[256];
                    (void)checker.ExpandMatches(buf, sizeof buf, nullptr);
                }
            }
            for (int32_t restart = 1; checker.CheckURL(restart, line.c_str(), &stop); restart = 0) {
            }
            for (int32_t restart = 1; checker.CheckBody(restart, text.c_str(), &stop); restart = 0) {
            }
            start = nl + 1;
        }
        ListMailRules(4, quietPrint);
    }
    ClearMailRules();
    gDeclaredVars.Clear();
    return 0;
}
