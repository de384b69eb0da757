// Sorting a listing by subject gives the order of ICU's collator (driven from Python) over the
// subjects with their reply and forward markers dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "data/ml_data.h"
#include "zp/zp_locale.h"
#include "zp/zp_resource.h"

#ifndef ZR_DATA_TESTS_DIR
#error "ZR_DATA_TESTS_DIR names the folder of the data tests"
#endif

namespace {

// The first byte is the length and the text follows without a terminator, so the string is built
// from pointer and count.
std::string PStr(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Subjects with markers, near-markers, case and accent variants, digits and punctuation.
std::vector<std::string> MakeSubjects(size_t n) {
    // The fixed seed gives the same subjects on each run. The standard fixes the output of mt19937
    // but not that of its distributions, so the picks use a plain remainder.
    std::mt19937 rng(20261213);
    const char* prefixes[] = {"", "", "", "Re: ", "Fwd: ", "Re[2]: ", "Re:", "RE: ", "Fw: ", "Re ", "Reply: ",
                              "Fwd:", "Re: Re: "};
    // Some literals are split because a hex escape takes every hex digit after it: "\x9fe" would
    // be read as one escape, while "\x9f" "e" is a byte and a letter.
    const char* words[] = {"alpha", "Alpha", "ALPHA", "\xc3\xa9t\xc3\xa9", "ete", "\xc3\x89T\xc3\x89", "zebra",
                           "\xc3\x85ngstr\xc3\xb6m", "angstrom", "10", "9", "100", "-", "_x", "stra\xc3\x9f" "e",
                           "strasse", "\xc3\xb1" "and\xc3\xba", "nandu", "meeting", "Meeting", "report", "\xe6\x97\xa5\xe6\x9c\xac",
                           "q1", "Q2", "lunch?", "(draft)", ""};
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        std::string s = prefixes[rng() % std::size(prefixes)];
        int count = 1 + int(rng() % 3);
        for (int k = 0; k < count; k++) {
            if (k) s += ' ';
            s += words[rng() % std::size(words)];
        }
        // The length later goes into one byte, so a subject must stay below 256 bytes. The longest
        // possible now is 8 bytes of prefix, three words of 10 and two blanks, 40 in all; the cut
        // matters only if longer words are added.
        if (s.size() > 200) s.resize(200);
        out.push_back(s);
    }
    return out;
}

// Sets a locale for one scope. The destructor puts the old one back even when a failed ASSERT
// returns from the test early.
class LocaleScope {
public:
    // The initializer list runs before the body, so saved_ holds the old name by the time the new
    // one is set.
    explicit LocaleScope(const char* name) : saved_(ZPGetLocaleName()) { ZPSetLocaleName(name); }
    ~LocaleScope() { ZPSetLocaleName(saved_.c_str()); }

private:
    std::string saved_;
};

TEST(MLDataCollationTest, SubjectOrderMatchesIcuAfterMarkersAreDropped) {
    // Must be the same locale as the one named in the sorter's command line, or the two orders are
    // not comparable.
    LocaleScope locale("en_US");
    const std::vector<std::string> subjects = MakeSubjects(10000);

    // Markers as the listing has them, handed to the reference sorter.
    unsigned char m1[256], m2[256], sep[256];
    ASSERT_TRUE(GetListString(m1, 142, 1, 9));
    ASSERT_TRUE(GetListString(m2, 142, 2, 9));
    ASSERT_TRUE(GetListString(sep, 142, 3, 9));

    // mkstemp writes the final name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/zr_subjects_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        std::string all;
        // One subject per line works because no prefix or word holds a newline; an empty subject
        // becomes an empty line and still counts.
        for (const std::string& s : subjects) all += s + "\n";
        ASSERT_EQ(ssize_t(all.size()), write(fd, all.data(), all.size()));
        close(fd);
    }
    // Quoting keeps each marker a single argument even if it is empty or holds blanks. The sorter
    // reads the subjects from standard input and its output comes back through the pipe.
    std::string cmd = std::string("/usr/bin/python3 '") + ZR_DATA_TESTS_DIR + "/icu_subject_order.py' en_US '" +
                      PStr(m1) + "' '" + PStr(m2) + "' '" + PStr(sep) + "' < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::vector<std::string> expected;
    {
        std::string cur;
        int c;
        // c is an int so that EOF stays distinct from the byte 0xFF.
        while ((c = fgetc(p)) != EOF) {
            if (c == '\n') {
                expected.push_back(cur);
                cur.clear();
            } else {
                cur += char(c);
            }
        }
    }
    // pclose waits for the sorter to end, so the file is removed only after its reader is done.
    int status = pclose(p);
    unlink(path);
    ASSERT_EQ(0, status) << "the reference sorter needs python3-icu";
    // The loops below index expected by row, so the sizes must agree before they run.
    ASSERT_EQ(subjects.size(), expected.size());

    CMessageListData d(200, nullptr);
    for (size_t i = 0; i < subjects.size(); i++) {
        MLItem m;
        m.ObjType = m.typeBlock[0] = 4;
        uint8_t buf[256];
        buf[0] = uint8_t(subjects[i].size());
        std::memcpy(buf + 1, subjects[i].data(), subjects[i].size());
        ASSERT_TRUE(MLItem::SetFieldData(&m, 9, 0, buf, subjects[i].size() + 1));
        // Row i holds subject i, which lets a sorted row number be used later as an index into
        // subjects.
        ASSERT_EQ(0, d.SetItem(int32_t(i), &m));
    }
    std::vector<int32_t> rows(subjects.size());
    std::iota(rows.begin(), rows.end(), 0);
    // The test for less than 0 makes equal cells compare false both ways, as std::stable_sort
    // requires.
    std::stable_sort(rows.begin(), rows.end(), [&](int32_t a, int32_t b) { return d.CompareCells(a, b, 8, 0) < 0; });

    // Equal keys may come in either order, so positions are compared by the collator: a wrong
    // order puts a subject of another key at some position.
    size_t mismatches = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        unsigned char in[256], out[256];
        const std::string& s = subjects[size_t(rows[i])];
        in[0] = uint8_t(s.size());
        std::memcpy(in + 1, s.data(), s.size());
        // The sorter's lines are compared as they came, so only the listing's side still needs its
        // markers dropped here.
        StripSubjectPrefix(in, out);
        const std::string& e = expected[i];
        if (ZPCompareUTF8Text(reinterpret_cast<const char*>(out + 1), out[0], e.data(), e.size()) != 0) {
            // Every mismatch is counted, but only the first five are printed, so one wrong rule
            // does not flood the log.
            if (++mismatches <= 5) ADD_FAILURE() << "position " << i << ": " << PStr(out) << " vs " << e;
        }
    }
    EXPECT_EQ(0u, mismatches);
    // The sample is varied enough to matter: markers were dropped and keys differ.
    EXPECT_NE(expected.front(), expected.back());
    // Two of the 13 prefixes start with "Re: ", which gives about 1500 of the 10000 subjects, well
    // clear of the limit.
    EXPECT_GT(std::count_if(subjects.begin(), subjects.end(), [](const std::string& s) { return s.rfind("Re: ", 0) == 0; }),
              500);
}

}  // namespace
