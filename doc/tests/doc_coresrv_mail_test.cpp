// Styled mail seeded into the core-server stand-in, read back through the gateway's own client
// stack (connection object and object proxies) and turned into plain text by the styled-text
// reader paired with the plain-text writer: lines wrapped at 75 columns, quoted paragraphs marked
// on every line, a selected page alone, a signature read from the store added after the body.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "coresrv/core_server.h"
#include "coresrv/core_store.h"
#include "doc/dtmg.h"
#include "doc/dttextplain.h"
#include "doc_styled_maker.h"
#include "doc_test_sinks.h"
#include "inetcli/inet_object.h"
#include "stack_util.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_config.h"
#include "zr_temp_dir.h"
#include "zp/zp_codepage.h"

#include <chrono>
#include <thread>

using doctest::DocEditMaker;
using doctest::StringDocBuf;
using doctest::StyleDesc;

namespace {

using stacktest::Bytes;
using stacktest::Ref;

struct MailConn : CMGConnObject {
    std::vector<ZPErr> errors;
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { errors.push_back(code); }
    void HandleConnectError(ZPErr code) override { errors.push_back(code); }
};

template <class F>
bool PollUntil(F done, int seconds = 5) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
        PollConnections(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

std::string Hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A paragraph of `n` words of varied length (no line end).
std::string Paragraph(int n, int seed) {
    static const char* words[] = {"the", "gateway", "reads", "styled", "mail", "and", "writes", "plain",
                                  "text", "for", "clients", "that", "know", "nothing", "else", "about",
                                  "fonts", "or", "colours", "so", "every", "line", "must", "fit"};
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += words[(i * 7 + seed) % 24];
    }
    return s;
}

// The legacy style block: font names, runs (16-bit start offsets) and 3-byte styles.
struct LegacyStyle {
    uint8_t face;
    uint8_t size;
};
std::string LegacyBlock(const std::vector<std::pair<uint16_t, uint8_t>>& runs, const std::vector<LegacyStyle>& styles) {
    std::string b;
    b += '\0';
    b += '\0';
    b += '\0';
    b += '\0';
    b += '\0';  // no font names
    b += '\0';
    b += char(runs.size() >> 8);
    b += char(runs.size());
    b += char(styles.size() >> 8);
    b += char(styles.size());
    for (auto [start, style] : runs) {
        b += char(start >> 8);
        b += char(start);
        b += char(style);
    }
    for (const auto& s : styles) {
        b += char(3);  // built-in font 3
        b += char(s.face);
        b += char(s.size);
    }
    return b;
}

// Run lengths count characters (UTF-8 text).
std::string DocEdit(const std::vector<std::pair<std::string, int32_t>>& runs, DocEditMaker* m) {
    for (const auto& [t, s] : runs) {
        int32_t chars = 0;
        for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
        m->Run(chars, s);
        m->Text(t);
    }
    return m->Build();
}

// The seeded mailbox: what each message holds, and the paragraphs the output must give back.
struct Message {
    int id;
    std::string name;
    std::string body;
    std::string style;    // data type 32
    std::string docEdit;  // data type 42
};

// Item ids of the seed.
enum { kPlain = 602, kLegacy = 603, kEdited = 604, kPages = 605, kSigned = 606, kSignature = 607, kJapanese = 608 };

struct Seed {
    std::string intro = "Dear reader,";
    std::string quoted = Paragraph(46, 3);
    std::string normal = Paragraph(52, 11);
    std::string shortQuote1 = "> one short quoted line", shortQuote2 = "> and a second one";
    std::string pages[3] = {"First page: " + Paragraph(20, 1), "Second page: " + Paragraph(18, 5),
                            "Third page: " + Paragraph(9, 2)};
    std::string sigText = "-- \rReader Person\rExample Org";
    // Japanese: 60 characters of kana and kanji with two full stops, then a quoted paragraph.
    std::string japanese, japaneseQuote;
    std::vector<Message> messages;

    Seed() {
        // Plain text: a long paragraph and two short quoted lines, no styles.
        messages.push_back({kPlain, "Plain", intro + "\r" + normal + "\r" + shortQuote1 + "\r" + shortQuote2 + "\r", "", ""});
        {
            // The legacy style block: the second paragraph's runs carry the quoted face 0x20.
            const std::string body = intro + "\r" + quoted + "\r" + normal + "\r";
            const uint16_t q = uint16_t(intro.size() + 1), n = uint16_t(q + quoted.size() + 1);
            const std::string block = LegacyBlock({{0, 0}, {q, 1}, {uint16_t(q + 5), 2}, {n, 0}},
                                                  {{0x00, 12}, {0x20, 12}, {0x21, 12}});
            messages.push_back({kLegacy, "Legacy styled", body, block, ""});
        }
        {
            DocEditMaker m;
            StyleDesc plain, bold, quote;
            bold.face = 1;
            quote.flags = 0x002;
            const int32_t sp = m.Style(plain), sb = m.Style(bold), sq = m.Style(quote);
            const std::string block = DocEdit({{intro + "\r", sp}, {quoted.substr(0, 30), sq}, {quoted.substr(30) + "\r", sq},
                                               {normal.substr(0, 12), sb}, {normal.substr(12) + "\r", sp}},
                                              &m);
            messages.push_back({kEdited, "Edited", intro + "\r" + quoted + "\r" + normal + "\r", "", block});
        }
        {
            DocEditMaker m;
            StyleDesc text, brk;
            brk.kind = 212;
            const int32_t st = m.Style(text), sb = m.Style(brk);
            const std::string block = DocEdit({{pages[0] + "\r", st}, {"\x0c", sb}, {pages[1] + "\r", st}, {"\x0c", sb},
                                               {pages[2] + "\r", st}},
                                              &m);
            messages.push_back({kPages, "Pages", pages[0] + "\r\x0c" + pages[1] + "\r\x0c" + pages[2] + "\r", "", block});
        }
        {
            DocEditMaker m;
            StyleDesc plain;
            const int32_t sp = m.Style(plain);
            const std::string text = normal + "\r" + shortQuote1;
            const std::string block = DocEdit({{text, sp}}, &m);
            messages.push_back({kSigned, "Signed", text, "", block});
        }
        {
            DocEditMaker m;
            StyleDesc italic;
            italic.face = 2;
            const std::string block = DocEdit({{sigText, m.Style(italic)}}, &m);
            messages.push_back({kSignature, "Signature", sigText, "", block});
        }
        {
            static const char* kana[] = {"\xE3\x81\x82", "\xE3\x81\x84", "\xE6\x97\xA5", "\xE6\x9C\xAC",
                                         "\xE8\xAA\x9E"};
            // The full stop falls just past the first line's 37 characters.
            for (int i = 0; i < 60; ++i) japanese += (i == 37 || i == 59) ? "\xE3\x80\x82" : kana[i % 5];
            for (int i = 0; i < 45; ++i) japaneseQuote += kana[(i + 2) % 5];
            DocEditMaker m;
            StyleDesc plain, quote;
            quote.flags = 0x002;
            const int32_t sp = m.Style(plain), sq = m.Style(quote);
            const std::string block = DocEdit({{japanese + "\r", sp}, {japaneseQuote + "\r", sq}}, &m);
            messages.push_back({kJapanese, "Japanese", japanese + "\r" + japaneseQuote + "\r", "", block});
        }
    }

    std::string Fixture() const {
        std::string f =
            "user reader Reader-Pass-1 600\n"
            "object 600 0 DESKTOP Reader's desktop\n"
            "object 601 600 MAILBOX Mailbox\n"
            "link 600 folder:1 601\n";
        for (const auto& m : messages) {
            const std::string id = std::to_string(m.id);
            f += "object " + id + " 601 MESSAGE " + m.name + "\n";
            f += "field " + id + " 1001 -1 text " + m.name + "\n";
            f += "data " + id + " 6 hex " + Hex(m.body) + "\n";
            if (!m.style.empty()) f += "data " + id + " 32 hex " + Hex(m.style) + "\n";
            if (!m.docEdit.empty()) f += "data " + id + " 42 hex " + Hex(m.docEdit) + "\n";
        }
        return f;
    }
};

// What the client read of one message.
struct Read {
    std::string body, style, docEdit;
};

// Splits the writer's output at its line ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find("\r\n", pos);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

std::vector<std::string> SplitWords(const std::string& s) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

// Checks that `lines` are `paragraph` wrapped at 75 columns, each line beginning with `prefix`:
// no line longer than 75, words kept whole and in order, and no line broken before the width
// (the next line's first word would have reached column 75).
void ExpectWrapped(const std::vector<std::string>& lines, const std::string& paragraph, const std::string& prefix) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        EXPECT_LE(l.size(), 75u) << l;
        ASSERT_EQ(prefix, l.substr(0, prefix.size())) << l;
        const std::string rest = l.substr(prefix.size());
        EXPECT_FALSE(!rest.empty() && rest.back() == ' ') << "trailing blank: " << l;
        joined += (joined.empty() ? "" : " ") + rest;
        if (i + 1 < lines.size()) {
            const auto next = SplitWords(lines[i + 1].substr(prefix.size()));
            ASSERT_FALSE(next.empty());
            EXPECT_GE(l.size() + 1 + next[0].size(), 75u) << "broken early: " << l;
        }
    }
    EXPECT_EQ(paragraph, joined);
}

class StyledMail : public ::testing::Test {
protected:
    static void SetUpTestSuite() { seed_ = new Seed; }
    static void TearDownTestSuite() {
        delete seed_;
        seed_ = nullptr;
    }

    void SetUp() override {
        savedConfig_ = ZPGetConfigSource();
        ZPSetConfigSource(nullptr);  // form 81 defaults: width 75, quote character ">"
        ASSERT_FALSE(scratch_.path().empty());
        const std::string fixture = scratch_.file("styled.txt");
        std::ofstream(fixture, std::ios::binary) << seed_->Fixture();
        std::string err;
        ASSERT_TRUE(store_.Open(scratch_.file("db"), fixture, &err)) << err;
        cfg_.log = [](const std::string&) {};
        server_ = std::make_unique<CoreServer>(&store_, cfg_);
        ASSERT_TRUE(server_->Listen("127.0.0.1", 0, &err)) << err;
        server_->Start();
        ConnLibStartup(10);
        conn_ = new MailConn;
        conn_->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        const std::string settings = "USERID = reader\rPASSWORD = Reader-Pass-1\r";
        const std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server_->Port()) +
                                 "\nMGP2=1\nMGPENCRYPT=1\n";
        ASSERT_EQ(conn_->LoadSettingsText(settings.c_str(), prof.c_str(), 8), 0);
        ASSERT_EQ(conn_->ConnectEx(0, nullptr, nullptr, nullptr), 0);
        profile_ = std::make_unique<Ref>(new CInetObject(conn_, -1, nullptr));
        (*profile_)->ObjID = -3;
        (*profile_)->fObjType = 17;
        (*profile_)->State.state = kObjFilling;
        ASSERT_TRUE(PollUntil([&] { return conn_->fState == kConnLoggedIn || conn_->fState == kConnFailed; }));
        ASSERT_EQ(conn_->fState, kConnLoggedIn);
        box_ = std::make_unique<Ref>(new CInetObject(conn_, 1, nullptr));
        (*box_)->DoObjOpenItem(1, 1);  // typed folder 1: the mailbox
        ASSERT_TRUE(WaitReady(box_->p));
        CRecordDataStore* rows = (*box_)->ListingStore();
        ASSERT_NE(rows, nullptr);
        for (int32_t r = 0; r < rows->RowCount(); r++)
            if (MLItem* m = rows->GetItem(r)) rowOf_[MLItem::GetFieldLong(m, 40)] = r;
        ASSERT_EQ(rowOf_.size(), seed_->messages.size());
    }
    void TearDown() override {
        box_.reset();
        profile_.reset();
        if (conn_) {
            conn_->fDropOnDestroy = true;
            DestroyConnObject(conn_, nullptr);
        }
        DestroyConnections();
        if (server_) server_->Stop();
        ZPSetConfigSource(savedConfig_);
    }
    bool WaitReady(CInetObject* o) {
        return PollUntil([&] { return o->State.state == kObjReady || o->State.state == kObjError; }) &&
               o->State.state == kObjReady;
    }
    // Opens item `id` of the mailbox and takes its body forms.
    Read Fetch(int id) {
        Read r;
        auto it = rowOf_.find(id);
        EXPECT_NE(it, rowOf_.end()) << id;
        if (it == rowOf_.end()) return r;
        Ref item(new CInetObject(conn_, (*box_)->ObjID, nullptr));
        item->DoObjOpenItem((*box_)->ObjID, int16_t(it->second));
        EXPECT_TRUE(WaitReady(item.p)) << item->State.error;
        r.body = Bytes(item->BodyHandle);
        r.style = Bytes(item->StyleHandle);
        r.docEdit = Bytes(item->DocEditHandle);
        return r;
    }
    // The message's text through the styled-text reader and the plain-text writer, fed in pieces
    // of `piece` bytes as a streamed body arrives.
    std::string ToPlain(const Read& m, int32_t page = -1, const Read* signature = nullptr, size_t piece = 700,
                        uint16_t dst = 65001) {
        StringDocBuf sink;
        CDTTextPlain writer;
        EXPECT_EQ(0, writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
        writer.SetSrcCharSet(65001);
        writer.SetDstCharSet(dst);
        CDTMG reader;
        EXPECT_EQ(0, reader.IInboundTranslator(&writer, nullptr, nullptr, nullptr));
        reader.SetSrcCharSet(65001);
        if (page >= 0) reader.SelectPage(page);
        if (signature) {
            EXPECT_EQ(0, reader.SetSignature(signature->body.data(), signature->body.size(), signature->docEdit.data(),
                                             signature->docEdit.size(), 65001));
        }
        if (!m.style.empty()) {
            EXPECT_EQ(0, reader.StyleData(m.style.data(), m.style.size()));
            EXPECT_EQ(0, reader.DocEditData(nullptr, 0));
        } else if (!m.docEdit.empty()) {
            EXPECT_EQ(0, reader.DocEditData(m.docEdit.data(), m.docEdit.size()));
            EXPECT_EQ(0, reader.DocEditData(nullptr, 0));
        }
        for (size_t i = 0; i < m.body.size(); i += piece)
            EXPECT_EQ(0, reader.BodyData(m.body.data() + i, std::min(piece, m.body.size() - i)));
        EXPECT_EQ(0, reader.BodyData(nullptr, 0));
        return sink.text;
    }

    static Seed* seed_;
    ZPConfigSource* savedConfig_ = nullptr;
    zrtest::TempDir scratch_{"docmail"};
    CoreStore store_;
    CoreConfig cfg_;
    std::unique_ptr<CoreServer> server_;
    MailConn* conn_ = nullptr;
    std::unique_ptr<Ref> profile_, box_;
    std::map<int32_t, int32_t> rowOf_;
};
Seed* StyledMail::seed_ = nullptr;

// Groups the lines into paragraphs at empty lines and at changes between quoted and unquoted lines.
std::vector<std::vector<std::string>> Paragraphs(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> out;
    bool lastQuoted = false;
    for (const auto& l : lines) {
        if (l.empty()) {
            lastQuoted = false;
            out.emplace_back();
            continue;
        }
        const bool q = l[0] == '>';
        if (out.empty() || out.back().empty() || q != lastQuoted) out.emplace_back();
        out.back().push_back(l);
        lastQuoted = q;
    }
    std::vector<std::vector<std::string>> kept;
    for (auto& p : out)
        if (!p.empty()) kept.push_back(std::move(p));
    return kept;
}

}  // namespace

// Every stored form comes out wrapped at 75 columns; a quoted paragraph (face 0x20 in the legacy
// block, the quoted flag in the DocEditData style) is marked with ">" on every wrapped line.
TEST_F(StyledMail, EveryFormComesOutWrappedWithQuotedLinesMarked) {
    const Seed& s = *seed_;
    struct Case {
        int id;
        bool styled;  // the client must have read a style block
        std::vector<std::pair<std::string, std::string>> paragraphs;  // (text, line prefix)
    } cases[] = {
        {kPlain, false, {{s.intro, ""}, {s.normal, ""}, {s.shortQuote1, ""}, {s.shortQuote2, ""}}},
        {kLegacy, true, {{s.intro, ""}, {s.quoted, ">"}, {s.normal, ""}}},
        {kEdited, true, {{s.intro, ""}, {s.quoted, ">"}, {s.normal, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Read m = Fetch(c.id);
        ASSERT_FALSE(m.body.empty());
        EXPECT_EQ(c.styled, !m.style.empty() || !m.docEdit.empty());
        const std::string text = ToPlain(m);
        const auto lines = Lines(text);
        ASSERT_FALSE(lines.empty()) << text;
        EXPECT_EQ("", lines.back()) << "the text ends with an empty line";
        for (const auto& l : lines) EXPECT_LE(l.size(), 75u) << l;
        if (c.id == kPlain) {
            // Plain text keeps its own lines; only the long one is wrapped.
            std::vector<std::string> rest(lines.begin() + 1, lines.end() - 3);
            EXPECT_EQ(s.intro, lines[0]);
            ExpectWrapped(rest, s.normal, "");
            EXPECT_EQ(s.shortQuote1, lines[lines.size() - 3]);
            EXPECT_EQ(s.shortQuote2, lines[lines.size() - 2]);
            continue;
        }
        const auto paras = Paragraphs(lines);
        ASSERT_EQ(c.paragraphs.size(), paras.size()) << text;
        for (size_t i = 0; i < paras.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(paras[i].size(), c.paragraphs[i].first.size() / 75 + 1);
            ExpectWrapped(paras[i], c.paragraphs[i].first, c.paragraphs[i].second);
        }
    }
}

// A selected page of a multi-page message: only that page's text, no form feed; a page past the
// last gives no text.
TEST_F(StyledMail, PageSelectionShowsOnlyItsPage) {
    const Read m = Fetch(kPages);
    ASSERT_FALSE(m.docEdit.empty());
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        for (size_t piece : {size_t(5), size_t(4096)}) {
            const std::string text = ToPlain(m, page, nullptr, piece);
            EXPECT_EQ(std::string::npos, text.find('\x0c'));
            std::vector<std::string> nonEmpty;
            for (const auto& l : Lines(text))
                if (!l.empty()) nonEmpty.push_back(l);
            if (page == 3) {
                EXPECT_TRUE(nonEmpty.empty()) << text;
                continue;
            }
            ExpectWrapped(nonEmpty, seed_->pages[page], "");
        }
    }
    // Without a selection every page is there, each after a form feed.
    const std::string all = ToPlain(m);
    size_t feeds = 0;
    for (char ch : all) feeds += ch == '\x0c';
    EXPECT_EQ(2u, feeds);
    for (const auto& p : seed_->pages) EXPECT_NE(std::string::npos, all.find(p.substr(0, 30))) << all;
}

// The signature document read from the store follows a styled body and a plain one after an
// empty line, with its own line breaks.
TEST_F(StyledMail, SignatureFromTheStoreFollowsTheBody) {
    const Read sig = Fetch(kSignature);
    ASSERT_EQ(seed_->sigText, sig.body);
    ASSERT_FALSE(sig.docEdit.empty());
    const std::vector<std::string> sigLines = {"-- ", "Reader Person", "Example Org", ""};
    for (int id : {kSigned, kPlain}) {
        SCOPED_TRACE(id);
        const Read m = Fetch(id);
        const auto lines = Lines(ToPlain(m, -1, &sig));
        ASSERT_GE(lines.size(), 6u);
        const std::vector<std::string> tail(lines.end() - 4, lines.end());
        EXPECT_EQ(sigLines, tail);
        EXPECT_EQ("", lines[lines.size() - 5]) << "an empty line before the signature";
        const std::vector<std::string> body(lines.begin(), lines.end() - 5);
        if (id == kSigned) {
            ASSERT_GE(body.size(), 2u);
            EXPECT_EQ(seed_->shortQuote1, body.back());
            ExpectWrapped(std::vector<std::string>(body.begin(), body.end() - 1), seed_->normal, "");
        } else {
            // The plain message ends with its own line end, so the two carriage returns before the
            // signature leave two empty lines.
            ASSERT_GE(body.size(), 3u);
            EXPECT_EQ("", body.back());
            EXPECT_EQ(seed_->shortQuote2, body[body.size() - 2]);
            EXPECT_EQ(seed_->intro, body.front());
        }
    }
    EXPECT_TRUE(conn_->errors.empty());
}

// A Japanese message written for a Shift_JIS mail: lines of at most 75 bytes (two a character),
// no line begins with the full stop, the quoted paragraph marked on every line, nothing lost.
TEST_F(StyledMail, JapaneseBodyWrittenAsShiftJis) {
    const Read m = Fetch(kJapanese);
    ASSERT_FALSE(m.docEdit.empty());
    const auto lines = Lines(ToPlain(m, -1, nullptr, 5, 932));
    ASSERT_GE(lines.size(), 5u);
    std::string normal, quoted;
    for (const auto& l : lines) {
        EXPECT_LE(l.size(), 75u);
        std::string back(l.size() * 3 + 4, '\0');
        uint16_t from = 932, to = 65001;
        uint64_t n = back.size();
        ASSERT_EQ(l.size(), CharsetConvert(l.data(), l.size(), &from, back.data(), &n, &to, kLineEndNone,
                                           kCSFlagComplete, kNormDefault));
        back.resize(n);
        const bool isQuoted = !back.empty() && back[0] == '>';
        const std::string text = isQuoted ? back.substr(1) : back;
        EXPECT_NE(0u, text.rfind("\xE3\x80\x82", 0)) << "a line begins with the full stop";
        (isQuoted ? quoted : normal) += text;
    }
    EXPECT_EQ(seed_->japanese, normal);
    EXPECT_EQ(seed_->japaneseQuote, quoted);
}
