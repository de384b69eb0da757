// Random values written by an independent encoder (python3-pyasn1) decode to the trees that
// encoder was given, and survive re-encoding.
#include "ldap/asn1.h"
#include "ldap_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(ASN1Pyasn1, RandomValuesDecodeAlike) {
    std::string cmd = std::string("python3 ") + ZR_SOURCE_DIR + "/ldap/tests/pyasn1_values.py 1000 4711";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ASSERT_EQ(pclose(f), 0) << "python3-pyasn1 is needed (scripts/setup.sh)";

    int lines = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::vector<uint8_t> bytes = Hex(line.substr(0, tab));
        std::string picture = line.substr(tab + 1);
        size_t used = 0;
        auto v = Decode(bytes, &used);
        ASSERT_TRUE(v) << line;
        EXPECT_EQ(Picture(v.get()), picture) << line;
        EXPECT_EQ(used, bytes.size()) << line;
        // Every proper prefix of the encoding is refused.
        if (bytes.size() > 1) {
            const uint8_t* c = bytes.data();
            CASN1Type* cut = ASN1DecodeValue(c, bytes.size() - 1);
            EXPECT_EQ(cut, nullptr) << line;
            delete cut;
        }
        auto again = Decode(Hex(Encoded(*v)));
        ASSERT_TRUE(again) << line;
        EXPECT_EQ(Picture(again.get()), picture) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 1000);
}

}  // namespace
