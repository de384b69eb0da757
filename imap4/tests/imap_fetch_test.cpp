// The pieces of FETCH that need no core server: the item grammar and its seen decision, the reply
// index, the document buffers, and the readers of an encoded message (sections, structure,
// envelope, ranges, dates, flags).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "imap4/imap_fetch.h"

namespace {

// ---- item grammar ---------------------------------------------------------------------------------

std::string Kinds(const IMAP4FetchRequest& r) {
    // Joins the kinds in parse order, so one string comparison checks number, order and expansion
    // together: FULL, for instance, has to come out as "6,7,1,8,10".
    std::string s;
    for (const tFetchItem& it : r.items) s += (s.empty() ? "" : ",") + std::to_string(it.kind);
    return s;
}

// The table ties four rules together. ALL, FAST and FULL are expanded into single items. Names
// match in either case. A label belongs to the bracketed BODY forms, comes back in upper case and
// has lost its .PEEK. One item that marks the message read is enough to decide for the whole
// request, wherever it stands: (BODY.PEEK[HEADER] BODY[TEXT]) gives 0.
TEST(IMAP4FetchItems, KindsLabelsAndSeenDecision) {
    struct {
        const char* text;
        bool readOnly;
        const char* kinds;
        // Compared with the first item alone, which is why (FLAGS BODY[]) expects an empty label
        // here. BODY[] and RFC822 both parse to kind 2, and the label is what tells them apart.
        const char* firstLabel;
        int seen;  // 0 marks read, 1 peek
    } cases[] = {
        {"FLAGS", false, "6", "", 1},
        {"(FLAGS UID)", false, "6,4", "", 1},
        {"(flags internaldate rfc822.size)", false, "6,7,1", "", 1},
        {"ALL", false, "6,7,1,8", "", 1},
        {"FAST", false, "6,7,1", "", 1},
        {"FULL", false, "6,7,1,8,10", "", 1},  // BODY without a section leaves the message unread
        {"BODY", false, "10", "", 1},
        {"BODYSTRUCTURE", false, "9", "", 1},
        {"BODY[]", false, "2", "BODY[]", 0},
        {"BODY[]", true, "2", "BODY[]", 1},  // never marks read in a read-only mailbox
        {"BODY.PEEK[]", false, "2", "BODY[]", 1},
        {"(FLAGS BODY[])", false, "6,2", "", 0},
        {"(BODY[] BODY.PEEK[HEADER])", false, "2,5", "BODY[]", 0},
        {"(BODY.PEEK[HEADER] BODY[TEXT])", false, "5,14", "BODY[HEADER]", 0},
        {"RFC822", false, "2", "", 0},
        {"RFC822.PEEK", false, "2", "", 1},
        {"RFC822.TEXT", false, "14", "", 0},
        {"RFC822.HEADER", false, "5", "", 1},
        {"BODY[0]", false, "5", "BODY[0]", 0},
        {"BODY.PEEK[TEXT]", false, "14", "BODY[TEXT]", 1},
        {"body.peek[1.mime]", false, "16", "BODY[1.MIME]", 1},
        {"BODY[2.HEADER]", false, "11", "BODY[2.HEADER]", 0},
        {"BODY.PEEK[1.2.TEXT]", false, "11", "BODY[1.2.TEXT]", 1},
        {"BODY.PEEK[HEADER.FIELDS (From Subject)]", false, "18", "BODY[HEADER.FIELDS (\"FROM\" \"SUBJECT\")]", 1},
        {"BODY.PEEK[HEADER.FIELDS.NOT (\"X-A\")]", false, "19", "BODY[HEADER.FIELDS.NOT (\"X-A\")]", 1},
        {"(UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS (DATE FROM)])", false, "4,1,6,18", "", 1},
        {"RFC822.HEADER.LINES (To)", false, "100", "", 1},
    };
    for (const auto& c : cases) {
        IMAP4FetchRequest r;
        std::string error;
        // ASSERT rather than EXPECT, because the checks below index items[0], which needs a
        // successful parse.
        ASSERT_TRUE(ParseFetchItems(c.text, c.readOnly, &r, &error)) << c.text << ": " << error;
        EXPECT_EQ(Kinds(r), c.kinds) << c.text;
        EXPECT_EQ(r.items[0].label, c.firstLabel) << c.text;
        EXPECT_EQ(r.seenMode, c.seen) << c.text;
    }
}

// Each number between the dots fills one level, and levels not given stay 0, so 1.2.3 leaves
// fourthPart at 0. A range <10.200> is a start of 10 and a count of 200, not an end offset.
TEST(IMAP4FetchItems, SectionNumbersAndRanges) {
    IMAP4FetchRequest r;
    std::string error;
    ASSERT_TRUE(ParseFetchItems("(BODY.PEEK[1.2.3]<10.200> BODY[]<0.4096> BODY[2]<5.0>)", false, &r, &error)) << error;
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].part, 1);
    EXPECT_EQ(r.items[0].subPart, 2);
    EXPECT_EQ(r.items[0].subSubPart, 3);
    EXPECT_EQ(r.items[0].fourthPart, 0);
    EXPECT_TRUE(r.items[0].hasRange);
    EXPECT_EQ(r.items[0].partialStart, 10u);
    EXPECT_EQ(r.items[0].partialCount, 200u);
    // BODY[] is stored under the same kind as RFC822; the cast keeps the comparison between two
    // unsigned values.
    EXPECT_EQ(r.items[1].kind, uint32_t(ITEM_RFC822));
    EXPECT_EQ(r.items[1].partialCount, 4096u);
    EXPECT_EQ(r.items[2].partialStart, 5u);
    // A count of 0 is accepted by the grammar. IMAP4PartialRange then yields no bytes for it, as
    // PartialRanges checks.
    EXPECT_EQ(r.items[2].partialCount, 0u);

    // Five levels name no part of any message.
    ASSERT_TRUE(ParseFetchItems("BODY[1.2.3.4.5]", false, &r, &error)) << error;
    // Too many levels is not a syntax error: the parse succeeds and part 999 stands for "no such
    // part", which IMAP4ExtractSection reports as not found in the Sections test. The request
    // object is used again here, so a parse has to replace the items of the one before.
    EXPECT_EQ(r.items[0].part, 999);
    EXPECT_EQ(r.items[0].label, "BODY[1.2.3.4.5]");
}

// The replies keep their %s for the command tag, so they are format strings. That is why the
// percent sign of "50%" comes back as "50?": copied unchanged, it would stand as a second
// conversion in the format. The wording also tells how far the parser got, from the list as a
// whole, to the BODY section, to the header field list. A range start too large for its number is
// refused as malformed and does not wrap.
TEST(IMAP4FetchItems, BadInputAnswers) {
    struct {
        const char* text;
        const char* reply;
    } cases[] = {
        {"", "%s BAD [CLIENTBUG] FETCH bad/missing parameters"},
        {"(", "%s BAD [CLIENTBUG] FETCH bad/missing parameters"},
        {"()", "%s BAD [CLIENTBUG] FETCH bad/missing parameters"},
        {"(FLAGS", "%s BAD [CLIENTBUG] FETCH bad/missing parameters"},
        {"FLAGS)", "%s BAD [CLIENTBUG] FETCH bad/missing parameters"},
        {"((FLAGS))", "%s BAD [CLIENTBUG] FETCH bad/missing parameters"},
        {"(FLAGS) UID", "%s BAD [CLIENTBUG] FETCH bad/missing parameters"},
        {"BOGUS", "%s BAD FETCH parameters BOGUS unknown"},
        {"(FLAGS 50%)", "%s BAD FETCH parameters 50? unknown"},
        {"BODYX", "%s BAD FETCH parameters BODYX unknown"},
        {"BODY.PEEK", "%s BAD [CLIENTBUG] FETCH BODY bad/missing parameter"},
        {"BODY[", "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters"},
        {"BODY[HEADER", "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters"},
        {"BODY[FOO]", "%s BAD FETCH BODY unknown section text specifier"},
        {"BODY[1.FOO]", "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters"},
        {"BODY[1..2]", "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters"},
        {"BODY[1.0]", "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters"},
        {"BODY[HEADER.FIELDS]", "%s BAD [CLIENTBUG] FETCH BODY[HEADER.FIELDS] bad/missing parameters"},
        {"BODY[HEADER.FIELDS ()]", "%s BAD [CLIENTBUG] FETCH BODY[HEADER.FIELDS] bad/missing parameters"},
        {"BODY[HEADER.FIELDS (A]", "%s BAD [CLIENTBUG] FETCH BODY[HEADER.FIELDS] bad/missing parameters"},
        {"BODY[]<1.x>", "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters"},
        {"BODY[]<1.2", "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters"},
        {"BODY[]<99999999999999999999.1>", "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters"},
        {"RFC822.HEADER.LINES", "%s BAD [CLIENTBUG] FETCH RFC822.HEADER.LINES bad/missing parameters"},
        {"RFC822.HEADER.LINES.NOT x", "%s BAD [CLIENTBUG] FETCH RFC822.HEADER.LINES.NOT bad/missing parameters"},
    };
    for (const auto& c : cases) {
        IMAP4FetchRequest r;
        std::string error;
        EXPECT_FALSE(ParseFetchItems(c.text, false, &r, &error)) << c.text;
        EXPECT_EQ(error, c.reply) << c.text;
        // Holds even when a good item came before the bad one, as in (FLAGS 50%): a failed parse
        // leaves no half-built request behind.
        EXPECT_TRUE(r.items.empty()) << c.text;
    }
}

// The limit of 20 applies after expansion, and repeated items are counted, not merged. Sixteen
// UIDs plus ALL, which becomes four items, make exactly 20; a seventeenth UID makes 21 and the
// request is refused.
TEST(IMAP4FetchItems, TwentySlots) {
    std::string sixteen = "(";
    for (int i = 0; i < 16; i++) sixteen += "UID ";
    IMAP4FetchRequest r;
    std::string error;
    ASSERT_TRUE(ParseFetchItems(sixteen + "ALL)", false, &r, &error)) << error;
    EXPECT_EQ(r.items.size(), 20u);
    EXPECT_FALSE(ParseFetchItems(sixteen + "UID ALL)", false, &r, &error));
    EXPECT_EQ(error, "%s BAD [LIMIT] FETCH too many parameters");
    // Reaches the limit with plain items, so the check cannot sit in the expansion of ALL, FAST
    // and FULL alone.
    std::string many = "(";
    for (int i = 0; i < 21; i++) many += "FLAGS ";
    EXPECT_FALSE(ParseFetchItems(many + ")", false, &r, &error));
    EXPECT_EQ(error, "%s BAD [LIMIT] FETCH too many parameters");
}

// ---- reply index ----------------------------------------------------------------------------------

MLItem Row(uint32_t msgHigh, uint32_t msgLow, uint32_t thread, uint16_t status) {
    // EXPECT is used because the gtest ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    MLItem m;
    // The setter takes the low half first, while Row takes the high half first. Swapping them
    // would put the distinguishing number in the half that the reply index does not compare.
    EXPECT_TRUE(MLItem::SetMessageID64(&m, msgLow, msgHigh));
    EXPECT_TRUE(MLItem::SetThreadID64(&m, thread, 0));
    MLItem::SetStatus(&m, status);
    return m;
}

// The index is symmetric: it asks whether the thread holds some other message, not which came
// first, so the original and its reply both show as answered. Status 0x80 is unread, 0x20 sent and
// 0x08 draft. The unread, sent and draft rows are asked about without having been added, so a
// query works from the item passed in.
TEST(IMAP4ReplyIndex, AnsweredAndUnanswered) {
    CIDsList list;
    MLItem original = Row(1, 10, 7, 0);
    MLItem reply = Row(2, 11, 7, 0);
    MLItem lone = Row(3, 12, 8, 0);
    MLItem unread = Row(4, 13, 7, 0x80);
    MLItem sent = Row(5, 14, 7, 0x20);
    MLItem draft = Row(6, 15, 7, 0x08);
    ASSERT_TRUE(list.AddItemIDs(&original, 100));
    // Alone in its thread, a read message is unanswered; its own record does not count.
    EXPECT_FALSE(list.IsAnswered(&original, 100));
    EXPECT_TRUE(list.IsUnanswered(&original, 100));
    ASSERT_TRUE(list.AddItemIDs(&reply, 101));
    ASSERT_TRUE(list.AddItemIDs(&lone, 102));
    EXPECT_TRUE(list.IsAnswered(&original, 100));
    EXPECT_TRUE(list.IsAnswered(&reply, 101));
    EXPECT_FALSE(list.IsUnanswered(&original, 100));
    EXPECT_FALSE(list.IsAnswered(&lone, 102));
    EXPECT_TRUE(list.IsUnanswered(&lone, 102));
    // Unread, it still has a reply in its thread: taking \Seen away leaves \Answered.
    EXPECT_TRUE(list.IsAnswered(&unread, 103));
    EXPECT_FALSE(list.IsUnanswered(&unread, 103));
    // Sent and draft messages get false from both questions. IsUnanswered is therefore not simply
    // the negation of IsAnswered, and a caller cannot replace one by the other.
    for (MLItem* m : {&sent, &draft}) {
        EXPECT_FALSE(list.IsAnswered(m, 104));
        EXPECT_FALSE(list.IsUnanswered(m, 104));
    }
    // Same MessageID high half, another UID: answered.
    MLItem twin = Row(1, 99, 7, 0);
    EXPECT_TRUE(list.IsAnswered(&twin, 555));
    // After Clear the same query that was true above turns false, so no thread survives from the
    // earlier contents.
    list.Clear();
    EXPECT_FALSE(list.IsAnswered(&original, 100));
}

// Messages that carry no thread id (0) are in no thread: two or more of them, read or not, do not
// answer each other, while the threaded ones beside them still do.
TEST(IMAP4ReplyIndex, NoThreadIdIsNoThread) {
    CIDsList list;
    MLItem a = Row(1, 20, 0, 0), b = Row(1, 21, 0, 0), c = Row(1, 22, 0, 0x80);
    MLItem original = Row(1, 30, 9, 0), reply = Row(1, 31, 9, 0);
    uint32_t uid = 200;
    // AddItemIDs reports success for rows without a thread id as well, though it keeps nothing for
    // them. UIDs run from 200 to 204 in the order of this list, and the checks below rely on that
    // order.
    for (MLItem* m : {&a, &b, &c, &original, &reply}) ASSERT_TRUE(list.AddItemIDs(m, uid++));
    EXPECT_EQ(list.Count(), 2u);  // only the threaded messages are kept
    EXPECT_FALSE(list.IsAnswered(&a, 200));
    EXPECT_FALSE(list.IsAnswered(&b, 201));
    EXPECT_FALSE(list.IsAnswered(&c, 202));
    EXPECT_TRUE(list.IsUnanswered(&a, 200));
    EXPECT_TRUE(list.IsAnswered(&original, 203));
    EXPECT_TRUE(list.IsAnswered(&reply, 204));
}

// The answer the index must give, as a walk over every message noted: a message is answered when
// its thread holds a noted message of another message id (high half) or another UID.
struct NotedRow {
    MLItem row;
    uint32_t uid;
};
// A deliberately plain linear scan that serves as the yardstick for CIDsList. It reads the same
// inputs but shares no lookup structure with it, so a mistake in the index's bookkeeping shows up
// as a disagreement.
bool ReferenceAnswered(const std::vector<NotedRow>& noted, const MLItem& item, uint32_t uid) {
    // Looks at the status of the message asked about, not at those in the list: a sent or draft
    // message shows no answer itself but still counts as an answer to others.
    if (MLItem::GetStatus(&item) & (0x20 | 0x08)) return false;
    // The cast comes before the shift so that the high half moves within 64 bits; shifting a
    // 32-bit value by 32 would be undefined.
    const uint64_t thread = uint64_t(MLItem::GetThreadIDHigh(&item)) << 32 | MLItem::GetThreadID(&item);
    if (thread == 0) return false;
    for (const NotedRow& n : noted) {
        const uint64_t t = uint64_t(MLItem::GetThreadIDHigh(&n.row)) << 32 | MLItem::GetThreadID(&n.row);
        if (t != thread) continue;
        // Either difference is enough. With (id 1, UID 10) noted twice, both entries equal the
        // message itself and the result is false; with (id 1, UID 10) and (id 1, UID 11) each one
        // answers the other.
        if (MLItem::GetMessageIDHigh(&n.row) != MLItem::GetMessageIDHigh(&item) || n.uid != uid) return true;
    }
    return false;
}

MLItem ThreadRow(uint32_t msgHigh, uint32_t threadLow, uint32_t threadHigh, uint16_t status) {
    MLItem m;
    // The low half is derived from the high half (2 gives 15), so rows with equal high halves are
    // equal in the whole message id.
    EXPECT_TRUE(MLItem::SetMessageID64(&m, msgHigh * 7 + 1, msgHigh));
    EXPECT_TRUE(MLItem::SetThreadID64(&m, threadLow, threadHigh));
    MLItem::SetStatus(&m, status);
    return m;
}

// Folders whose replies and originals are known: each case lists the messages noted (message id
// high half, thread, UID, status) and the UIDs that must show as answered.
TEST(IMAP4ReplyIndex, AnsweredFlagsOfKnownThreads) {
    struct Msg {
        uint32_t msgHigh, threadLow, threadHigh, uid;
        uint16_t status;
    };
    // The answered list follows folder order, with neighbouring equal UIDs given once.
    struct Case {
        const char* name;
        std::vector<Msg> folder;
        std::vector<uint32_t> answered;
    };
    const std::vector<Case> cases = {
        {"empty folder", {}, {}},
        {"one message alone in its thread", {{1, 5, 0, 10, 0}}, {}},
        {"original and its reply", {{1, 5, 0, 10, 0}, {2, 5, 0, 11, 0}}, {10, 11}},
        {"a reply whose original is absent", {{2, 5, 0, 11, 0}, {3, 6, 0, 12, 0}}, {}},
        {"several replies to one", {{1, 5, 0, 10, 0}, {2, 5, 0, 11, 0}, {3, 5, 0, 12, 0}, {4, 5, 0, 13, 0x80}},
         {10, 11, 12, 13}},
        {"replies to replies", {{1, 5, 0, 10, 0}, {2, 5, 0, 11, 0}, {3, 5, 0, 12, 0}, {9, 8, 0, 20, 0}},
         {10, 11, 12}},
        {"a sent and a draft message show none, yet answer others",
         {{1, 5, 0, 10, 0x20}, {2, 5, 0, 11, 0x08}, {3, 5, 0, 12, 0}}, {12}},
        {"no thread id answers nothing", {{1, 0, 0, 10, 0}, {2, 0, 0, 11, 0}}, {}},
        {"threads told apart by their high half", {{1, 5, 0, 10, 0}, {2, 5, 1, 11, 0}}, {}},
        {"the same message noted twice is still alone", {{1, 5, 0, 10, 0}, {1, 5, 0, 10, 0}}, {}},
        {"one message id under two UIDs (a copy)", {{1, 5, 0, 10, 0}, {1, 5, 0, 11, 0}}, {10, 11}},
        {"two message ids under one UID", {{1, 5, 0, 10, 0}, {2, 5, 0, 10, 0}}, {10}},
    };
    for (const Case& c : cases) {
        CIDsList list;
        std::vector<NotedRow> noted;
        for (const Msg& m : c.folder) {
            // The vector may move its rows on a later push_back, so the pointer handed to
            // AddItemIDs on the next line is good only until then. The test counts on the index
            // taking the ids it needs during the call.
            noted.push_back(NotedRow{ThreadRow(m.msgHigh, m.threadLow, m.threadHigh, m.status), m.uid});
            ASSERT_TRUE(list.AddItemIDs(&noted.back().row, m.uid)) << c.name;
        }
        std::vector<uint32_t> answered;
        // A second pass, because an answer depends on messages noted later: UID 10 becomes
        // answered only once UID 11 is in the list.
        for (const NotedRow& n : noted) {
            const bool shown = list.IsAnswered(&n.row, n.uid);
            EXPECT_EQ(shown, ReferenceAnswered(noted, n.row, n.uid)) << c.name << " UID " << n.uid;
            // Two messages sharing a UID next to each other are listed once, which is why "two
            // message ids under one UID" expects {10} and not {10, 10}.
            if (shown && (answered.empty() || answered.back() != n.uid)) answered.push_back(n.uid);
        }
        EXPECT_EQ(answered, c.answered) << c.name;
    }
}

// A large threaded folder (long threads, lone messages, copies, messages noted twice, unread, sent
// and draft ones) answers every message as the walk over all of them does, including messages
// asked about that were never noted.
TEST(IMAP4ReplyIndex, AThreadedFolderAnswersAsTheWalkOverAllMessages) {
    // A fixed seed gives repeatable draws, so a failure can be run again.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of a generator that wraps at a power of two repeat after a few steps, so
        // the lowest eight are dropped before the remainder is taken.
        return (seed >> 8) % n;
    };
    // Repeated zeros are weights: about half the messages are read, and one in six each is unread,
    // sent or draft.
    const uint16_t kStatus[] = {0, 0, 0, 0x80, 0x20, 0x08};
    CIDsList list;
    std::vector<NotedRow> noted;
    noted.reserve(3000);
    for (uint32_t uid = 1; uid <= 2000; uid++) {
        // About a quarter of the rows get a low half of 0. Those that also draw a high half of 1
        // below do have a thread id, 1 << 32, and share it, which builds one long thread of some
        // sixty messages beside the many short ones.
        const uint32_t thread = next(4) == 0 ? 0 : 1 + next(600);
        // The order in which the arguments call next() is not fixed by the language, so the folder
        // may differ between compilers. Expectations therefore come from ReferenceAnswered and
        // wide bounds, not from fixed counts.
        noted.push_back(NotedRow{ThreadRow(1 + next(1500), thread, next(8) == 0 ? 1 : 0, kStatus[next(6)]), uid});
        // Notes the same message under the same UID again, which must not make it answer itself.
        if (next(20) == 0) noted.push_back(noted.back());
        // Adding 100000 moves the copy's UID out of the 1 to 2000 range used by the loop, so it
        // cannot meet another row's UID. The copy keeps thread and message id, leaving the UID as
        // the only difference.
        if (next(30) == 0) noted.push_back(NotedRow{noted.back().row, uid + 100000});
    }
    for (const NotedRow& n : noted) ASSERT_TRUE(list.AddItemIDs(&n.row, n.uid));
    size_t answered = 0;
    for (const NotedRow& n : noted) {
        // ASSERT stops at the first disagreement; one error in the index could otherwise print
        // thousands of lines.
        ASSERT_EQ(list.IsAnswered(&n.row, n.uid), ReferenceAnswered(noted, n.row, n.uid)) << "UID " << n.uid;
        // 0x28 is the sent and draft bits together. For other messages, unread ones included, the
        // two answers are exact opposites.
        EXPECT_EQ(list.IsUnanswered(&n.row, n.uid),
                  !(MLItem::GetStatus(&n.row) & 0x28) && !ReferenceAnswered(noted, n.row, n.uid));
        answered += list.IsAnswered(&n.row, n.uid);
    }
    // Guards the fixture itself: if the generated folder had few or no threads with replies, the
    // comparison above could pass without testing much.
    EXPECT_GT(answered, 100u);  // the fixture holds answered messages and unanswered ones
    EXPECT_LT(answered, noted.size());
    for (uint32_t i = 0; i < 300; i++) {
        // Threads are drawn up to 700 while the folder uses 1 to 600, so some strangers fall in
        // threads the index has not seen. UIDs up to 2100 likewise reach past those of the loop.
        MLItem stranger = ThreadRow(1 + next(1500), 1 + next(700), 0, 0);
        const uint32_t uid = 1 + next(2100);
        EXPECT_EQ(list.IsAnswered(&stranger, uid), ReferenceAnswered(noted, stranger, uid));
    }
}

// ---- document buffers -----------------------------------------------------------------------------

TEST(IMAP4DocBuf, UndoesTransportDots) {
    // Two leading dots become one, a line that is just a dot ends the text and adds neither bytes
    // nor a line, and a dot elsewhere stays. The size counts the added line ends: ".x" and "a."
    // are 4 bytes each, 8 together.
    CalculatingSizeDocBuf b;
    ASSERT_EQ(b.WriteLine("..x", 3), 0);
    ASSERT_EQ(b.WriteLine(".", 1), 0);
    ASSERT_EQ(b.WriteLine("a.", 2), 0);
    EXPECT_EQ(b.Text(), ".x\r\na.\r\n");
    EXPECT_EQ(b.GetSize(), 8u);
    EXPECT_EQ(b.GetLineCount(), 2u);
}

TEST(IMAP4DocBuf, SendingModeAndOutputSwitch) {
    std::string sent;
    // The lambda captures nothing, so it can be passed as a plain function pointer. Its target
    // arrives through the void pointer, and so the string is declared before the buffer and
    // outlives it.
    auto send = [](void* c, std::string_view bytes) -> DocStatus {
        static_cast<std::string*>(c)->append(bytes);
        return 0;
    };
    CIMAP4DocBuf b(send, &sent);
    ASSERT_EQ(b.Write("RFC822.SIZE 5", 13), 0);
    ASSERT_EQ(b.WriteLine("line", 4), 0);
    // Switching output off stops the sending but not the counting, so a caller can learn a size
    // without emitting the bytes.
    b.SetOutput(false);
    ASSERT_EQ(b.WriteLine("counted", 7), 0);
    EXPECT_EQ(sent, "RFC822.SIZE 5line\r\n");
    // 13 bytes from Write, which adds no line end, then 4 + 2 for "line" and 7 + 2 for "counted".
    // Write does not raise the line count either, hence 2 lines and not 3.
    EXPECT_EQ(b.GetSize(), 13u + 6u + 9u);
    EXPECT_EQ(b.GetLineCount(), 2u);
}

// A field matches when its line starts with a listed name in either case, so "Subject" also takes
// "Subjects: c" but not "X-Subject: b". A line that starts with a blank shares the fate of the
// field above it, whether kept or dropped. The second flag turns the filter from keeping the
// listed fields to leaving them out.
TEST(IMAP4DocBuf, HeaderFieldFilter) {
    std::vector<std::string> names = {"Subject"};
    CHeaderLinesSizeDocBuf in(&names, true);
    for (const char* l : {"Subject: a", " continued", "X-Subject: b", "Subjects: c", "", "."})
        ASSERT_EQ(in.WriteLine(l, strlen(l)), 0);
    EXPECT_EQ(in.Text(), "Subject: a\r\n continued\r\nSubjects: c\r\n");
    CHeaderLinesSizeDocBuf out(&names, false);
    for (const char* l : {"From: x", " y", "subject: z", " w"}) ASSERT_EQ(out.WriteLine(l, strlen(l)), 0);
    EXPECT_EQ(out.Text(), "From: x\r\n y\r\n");
}

// ---- reading a message ----------------------------------------------------------------------------

const char kPlain[] =
    "From: \"Ann Example\" <ann@example.org>\r\n"
    "To: bob@example.org, \"Carl, Jr.\" <carl@example.net>\r\n"
    "Subject: Hello \"there\"\r\n"
    "Date: Sat, 12 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <abc@example.org>\r\n"
    "\r\n"
    "line one\r\n"
    "line two\r\n";

// Part 1 is the inner multipart with 1.1 (plain) and 1.2 (html), and part 2 is the attachment. The
// preamble is not a part. A line end directly before a boundary belongs to the boundary, so "plain
// text" counts as 10 bytes; changing any text here shifts the sizes expected in BodyStructure.
const char kMixed[] =
    "From: ann@example.org\r\n"
    "Subject: parts\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--OUT\r\n"
    "Content-Type: multipart/alternative; boundary=IN\r\n"
    "\r\n"
    "--IN\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "plain text\r\n"
    "--IN\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>html</p>\r\n"
    "--IN--\r\n"
    "\r\n"
    "--OUT\r\n"
    "Content-Type: application/octet-stream; name=\"r.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"r.bin\"\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--OUT--\r\n";

// Builds an item without the parser, so the section reader is tested apart from the grammar. A
// subPart of 0 means the level was not given.
tFetchItem Part(int a, int b = 0, uint32_t kind = ITEM_PART) {
    tFetchItem it;
    it.kind = kind;
    it.part = a;
    it.subPart = b;
    return it;
}

TEST(IMAP4Message, HeaderAndText) {
    EXPECT_EQ(IMAP4BodyOf(kPlain), "line one\r\nline two\r\n");
    // The header includes the empty line that ends it, so header and body together give back the
    // message with nothing lost between them.
    EXPECT_EQ(std::string(IMAP4HeaderOf(kPlain)).substr(std::string(IMAP4HeaderOf(kPlain)).size() - 4), "\r\n\r\n");
    // Names match in either case, while the kept lines retain their own spelling. The result ends
    // with an empty line even when, as here, the last field was not the final one of the header.
    EXPECT_EQ(IMAP4FilterHeader(IMAP4HeaderOf(kPlain), {"subject", "date"}, true),
              "Subject: Hello \"there\"\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n\r\n");
    EXPECT_EQ(IMAP4FilterHeader(IMAP4HeaderOf(kPlain), {"From", "To", "Subject", "Date"}, false),
              "Message-ID: <abc@example.org>\r\n\r\n");
    EXPECT_EQ(IMAP4HeaderField(IMAP4HeaderOf(kMixed), "content-type"), "multipart/mixed; boundary=\"OUT\"");
}

// In a message that is not multipart, 1 and 1.1 both name the body. Its MIME header is found but
// empty, as the part has no header of its own. The content of part 2 stays in base64, since
// sections return the encoded bytes.
TEST(IMAP4Message, Sections) {
    struct {
        const char* message;
        tFetchItem item;
        // Kept apart from the bytes because an empty section and a missing one look the same
        // otherwise: the MIME header of part 1 in kPlain is present with no bytes, and part 2 is
        // absent.
        bool found;
        const char* bytes;
    } cases[] = {
        {kPlain, Part(1), true, "line one\r\nline two\r\n"},
        {kPlain, Part(2), false, ""},
        {kPlain, Part(1, 1), true, "line one\r\nline two\r\n"},
        {kPlain, Part(1, 0, ITEM_PART_MIME), true, ""},
        {kPlain, Part(999), false, ""},
        {kMixed, Part(1, 1), true, "plain text"},
        {kMixed, Part(1, 2), true, "<p>html</p>"},
        {kMixed, Part(1, 3), false, ""},
        {kMixed, Part(2), true, "AAECAw=="},
        {kMixed, Part(3), false, ""},
        {kMixed, Part(2, 0, ITEM_PART_MIME), true,
         "Content-Type: application/octet-stream; name=\"r.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"r.bin\"\r\n\r\n"},
        {kMixed, Part(1, 2, ITEM_PART_MIME), true, "Content-Type: text/html; charset=utf-8\r\n\r\n"},
    };
    for (const auto& c : cases) {
        IMAP4Section s = IMAP4ExtractSection(c.message, c.item);
        EXPECT_EQ(s.found, c.found) << c.item.part << "." << c.item.subPart;
        EXPECT_EQ(s.bytes, c.bytes) << c.item.part << "." << c.item.subPart;
    }
    tFetchItem h = Part(2);
    // Asks a plain part item for its header by the flag instead of by ITEM_PART_MIME, and has to
    // start with the same MIME header.
    h.headerOnly = true;
    EXPECT_EQ(IMAP4ExtractSection(kMixed, h).bytes.substr(0, 13), "Content-Type:");
}

TEST(IMAP4Message, BodyStructure) {
    // kPlain has no Content-Type, so the text/plain, us-ascii and 7bit values are defaults. The 20
    // bytes are two lines of 8 characters plus line end. The true argument adds the extension
    // fields after the line count.
    EXPECT_EQ(IMAP4BodyStructure(kPlain, true),
              "(\"text\" \"plain\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7bit\" 20 2 NIL NIL NIL)");
    // The inner text has no closing line end and still counts as 1 line. The attachment gives its
    // 8 encoded bytes and no line count, which is reserved for text parts. Parameter names come
    // out in upper case and their values as written.
    EXPECT_EQ(IMAP4BodyStructure(kMixed, true),
              "(((\"text\" \"plain\" (\"CHARSET\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL)"
              "(\"text\" \"html\" (\"CHARSET\" \"utf-8\") NIL NIL \"7bit\" 11 1 NIL NIL NIL) \"alternative\" "
              "(\"BOUNDARY\" \"IN\") NIL NIL)"
              "(\"application\" \"octet-stream\" (\"NAME\" \"r.bin\") NIL NIL \"base64\" 8 NIL "
              "(\"attachment\" (\"FILENAME\" \"r.bin\")) NIL) \"mixed\" (\"BOUNDARY\" \"OUT\") NIL NIL)");
    // BODY: no disposition, no boundary, nothing after a multipart's subtype.
    EXPECT_EQ(IMAP4BodyStructure(kMixed, false),
              "(((\"text\" \"plain\" (\"CHARSET\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL)"
              "(\"text\" \"html\" (\"CHARSET\" \"utf-8\") NIL NIL \"7bit\" 11 1 NIL NIL NIL) \"alternative\")"
              "(\"application\" \"octet-stream\" (\"NAME\" \"r.bin\") NIL NIL \"base64\" 8) \"mixed\")");
}

TEST(IMAP4Message, Envelope) {
    // The ten fields are date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to and
    // message id. With no Sender or Reply-To in the header, the From address is repeated in both
    // places. The comma in "Carl, Jr." is quoted and does not split the address, and quotes within
    // the subject are escaped.
    EXPECT_EQ(IMAP4Envelope(IMAP4HeaderOf(kPlain), "<fallback@x>"),
              "(\"Sat, 12 Dec 2026 10:00:00 +0000\" \"Hello \\\"there\\\"\" "
              "((\"Ann Example\" NIL \"ann\" \"example.org\")) ((\"Ann Example\" NIL \"ann\" \"example.org\")) "
              "((\"Ann Example\" NIL \"ann\" \"example.org\")) "
              "((NIL NIL \"bob\" \"example.org\")(\"Carl, Jr.\" NIL \"carl\" \"example.net\")) NIL NIL NIL "
              "\"<abc@example.org>\")");
    // Without a sender the address fields are NIL; without a Message-ID the given one is used.
    EXPECT_EQ(IMAP4Envelope("Subject: s\r\n\r\n", "<mg.1@d>"), "(NIL \"s\" NIL NIL NIL NIL NIL NIL NIL \"<mg.1@d>\")");
    // The stored Message-ID wins over the written one.
    std::string env = IMAP4Envelope(IMAP4HeaderOf(kPlain), "<fallback@x>", "<stored@y>");
    // The last 14 characters are the blank, the quoted 10-character id and the closing
    // parenthesis, so only the final field is compared.
    EXPECT_EQ(env.substr(env.size() - 14), " \"<stored@y>\")");
}

// Group syntax in an address field (RFC 3501 7.4.2): the group's start (NIL host, the name as
// mailbox), its members, and the end marker (NIL mailbox); the To field is the envelope's sixth.
TEST(IMAP4Message, EnvelopeGroups) {
    const struct {
        const char* to;
        const char* want;
    } kCases[] = {
        {"undisclosed-recipients:;", "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL))"},
        {"\"Team, all\": a@x.org, \"B, b\" <b@y.org>;",
         "((NIL NIL \"Team, all\" NIL)(NIL NIL \"a\" \"x.org\")(\"B, b\" NIL \"b\" \"y.org\")(NIL NIL NIL NIL))"},
        {"c@z.org, Friends: d@z.org;, e@z.org",
         "((NIL NIL \"c\" \"z.org\")(NIL NIL \"Friends\" NIL)(NIL NIL \"d\" \"z.org\")(NIL NIL NIL NIL)"
         "(NIL NIL \"e\" \"z.org\"))"},
        // A route's colon inside angle brackets is no group.
        {"<@relay.org:f@z.org>", "((NIL NIL \"@relay.org:f\" \"z.org\"))"},
        // A group the field never closes still ends.
        {"Open: g@z.org", "((NIL NIL \"Open\" NIL)(NIL NIL \"g\" \"z.org\")(NIL NIL NIL NIL))"},
    };
    // The header has no From, which leaves date, from, sender and reply-to as NIL. A wrong To list
    // therefore shows as the only difference between the strings.
    for (const auto& c : kCases) {
        std::string header = std::string("Subject: s\r\nTo: ") + c.to + "\r\n\r\n";
        EXPECT_EQ(IMAP4Envelope(IMAP4HeaderOf(header), "<m@d>"),
                  std::string("(NIL \"s\" NIL NIL NIL ") + c.want + " NIL NIL NIL \"<m@d>\")")
            << c.to;
    }
}

TEST(IMAP4Message, PartialRanges) {
    std::string fifty(50, 'x');
    // A range past the end is cut to what exists, and one that starts at or after the end gives an
    // empty result, not an error.
    EXPECT_EQ(IMAP4PartialRange(fifty, 0, 100).size(), 50u);
    EXPECT_EQ(IMAP4PartialRange(fifty, 60, 10).size(), 0u);
    EXPECT_EQ(IMAP4PartialRange(fifty, 50, 1).size(), 0u);
    EXPECT_EQ(IMAP4PartialRange("abcdef", 2, 3), "cde");
    // A count of 0 means no bytes; it is not read as "up to the end".
    EXPECT_EQ(IMAP4PartialRange("abcdef", 4, 0), "");
    // The sum of start and count does not fit in 64 bits, so an end offset worked out by adding
    // them would wrap. The start has to be checked against the size first.
    EXPECT_EQ(IMAP4PartialRange("abcdef", UINT64_MAX, UINT64_MAX), "");
}

TEST(IMAP4Message, InternalDateAndFlags) {
    // 5 January 2027 09:03:07 at +0100 (four quarter hours) and 10 December 2026 14:50:01 UTC.
    EXPECT_EQ(IMAP4InternalDate(3881984587u, 0x0ACE0004u), "05-Jan-2027 09:03:07 +0100");
    // The seconds count from the start of 1904 and are already local time: the example above
    // prints 09:03:07 straight from its value, and the zone adds only the "+0100" text without
    // moving the clock.
    EXPECT_EQ(IMAP4InternalDate(3879759001u, 0x0ACE0000u), "10-Dec-2026 14:50:01 +0000");
    // The unread bit works in reverse, since \Seen appears when 0x80 is clear. The sent bit 0x20
    // suppresses \Draft even when 0x08 is set. \Deleted comes either from status bit 0x10 or from
    // the separate argument, so both sources need covering.
    struct {
        uint16_t status;
        bool deleted, answered;
        const char* flags;
    } cases[] = {
        {0x80, false, false, "()"},
        {0x00, false, false, "(\\Seen)"},
        {0x80 | 0x40 | 0x08, false, false, "(\\Flagged \\Draft)"},
        {0x08 | 0x20, false, false, "(\\Seen)"},
        {0x00, true, false, "(\\Seen \\Deleted)"},
        {0x10, false, false, "(\\Seen \\Deleted)"},
        {0x100, false, true, "(\\Seen \\VoiceMessage \\Answered)"},
    };
    for (const auto& c : cases) EXPECT_EQ(IMAP4FlagList(c.status, c.deleted, c.answered), c.flags) << c.status;
}

TEST(IMAP4Selection, LiteralCacheHoldsTenAndDrops) {
    IMAP4Selection sel;
    // Unlike IMAP4MessageCache, a full literal cache turns the newcomer away and evicts nothing,
    // so the first ten stay available.
    for (uint32_t i = 1; i <= 11; i++) sel.CacheLiteral(i, "", std::make_shared<const std::string>(std::to_string(i)));
    EXPECT_EQ(*sel.FindLiteral(10, ""), "10");
    EXPECT_EQ(sel.FindLiteral(11, ""), nullptr);  // all ten in use: not kept
    // The string beside the UID is part of the key: UID 1 is cached, but not under "2".
    EXPECT_EQ(sel.FindLiteral(1, "2"), nullptr);
    // Frees one of the ten slots, and that is what lets UID 11 be kept on its second try.
    sel.DropLiteral(3, "");
    EXPECT_EQ(sel.FindLiteral(3, ""), nullptr);
    sel.CacheLiteral(11, "", std::make_shared<const std::string>("eleven"));
    EXPECT_EQ(*sel.FindLiteral(11, ""), "eleven");
    sel.Clear();
    EXPECT_EQ(sel.FindLiteral(11, ""), nullptr);
    EXPECT_FALSE(sel.Selected());
}

// ---- rendered messages ----------------------------------------------------------------------------

std::shared_ptr<const std::string> Text(size_t n, char c) { return std::make_shared<const std::string>(n, c); }

TEST(IMAP4MessageCache, ServesTheSameBytesOnlyForItsUIDAndVersion) {
    IMAP4MessageCache cache;
    auto text = Text(100, 'a');
    cache.Put(7, 1, text);
    EXPECT_EQ(cache.Find(7, 1).get(), text.get());  // shared, not copied
    EXPECT_EQ(cache.Find(8, 1), nullptr);
    // Another version of the message: not served, and the old text is let go.
    EXPECT_EQ(cache.Find(7, 2), nullptr);
    // The lookup with version 2 already threw the entry out, so asking with the old version again
    // finds nothing, and both the count and the bytes return to 0.
    EXPECT_EQ(cache.Find(7, 1), nullptr);
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(cache.Bytes(), 0u);
    // A new text of the same UID replaces the old one.
    cache.Put(7, 1, Text(10, 'b'));
    cache.Put(7, 3, Text(20, 'c'));
    EXPECT_EQ(cache.Count(), 1u);
    // 20 and not 30: replacing a text has to subtract the 10 bytes of the old one before it adds
    // the new.
    EXPECT_EQ(cache.Bytes(), 20u);
    ASSERT_NE(cache.Find(7, 3), nullptr);
    EXPECT_EQ(*cache.Find(7, 3), std::string(20, 'c'));
    cache.Drop(7);
    EXPECT_EQ(cache.Find(7, 3), nullptr);
    EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(IMAP4MessageCache, BoundedByEntriesAndBytesLeastRecentlyUsedGoesFirst) {
    // The byte total is shared by every cache in the process, so later checks compare against this
    // starting value instead of assuming 0.
    const size_t base = IMAP4MessageCache::ProcessBytes();
    {
        IMAP4MessageCache cache;
        const uint32_t n = uint32_t(IMAP4MessageCache::kEntries);
        for (uint32_t uid = 1; uid <= n; uid++) cache.Put(uid, 0, Text(10, 'x'));
        // The lookup is more than a check: it marks UID 1 as just used, and without it UID 1 would
        // be the one evicted below.
        ASSERT_NE(cache.Find(1, 0), nullptr);  // 1 used last: 2 is now the oldest
        cache.Put(100, 0, Text(10, 'y'));
        EXPECT_EQ(cache.Count(), size_t(n));
        EXPECT_EQ(cache.Find(2, 0), nullptr);
        EXPECT_NE(cache.Find(1, 0), nullptr);
        EXPECT_NE(cache.Find(100, 0), nullptr);
        EXPECT_EQ(IMAP4MessageCache::ProcessBytes(), base + cache.Bytes());

        // The byte bound: large texts push the older ones out until the new one fits.
        const size_t big = IMAP4MessageCache::kLargest;
        cache.Put(200, 0, Text(big, 'b'));
        cache.Put(201, 0, Text(big, 'c'));
        EXPECT_LE(cache.Bytes(), IMAP4MessageCache::kSessionBytes);
        // This lookup also refreshes 201, which leaves 200 as the older of the two large texts and
        // so the first to go when 202 arrives.
        EXPECT_NE(cache.Find(201, 0), nullptr);
        cache.Put(202, 0, Text(big, 'd'));
        EXPECT_EQ(cache.Find(200, 0), nullptr);
        EXPECT_NE(cache.Find(202, 0), nullptr);
        EXPECT_LE(cache.Bytes(), IMAP4MessageCache::kSessionBytes);
        // A text over the largest kept is not kept, and leaves the others alone.
        cache.Put(300, 0, Text(big + 1, 'e'));
        EXPECT_EQ(cache.Find(300, 0), nullptr);
        EXPECT_NE(cache.Find(202, 0), nullptr);
        EXPECT_EQ(IMAP4MessageCache::ProcessBytes(), base + cache.Bytes());
    }
    // Gone with the session.
    EXPECT_EQ(IMAP4MessageCache::ProcessBytes(), base);
}

// Reading in a circle is the hard case for least-recently-used eviction. With room for 39 of the
// 40 messages, each miss would push out the one needed next and every round would miss, 120 times
// in all. The expected 40 misses and 80 hits thus prove that both the entry and the byte bound
// hold the whole folder of 409,600 bytes.
TEST(IMAP4MessageCache, AFolderReadRoundAndRoundIsServedFromTheSecondRound) {
    // Forty messages of 10 KB, read in order again and again, each session at its own start.
    const uint32_t messages = 40;
    const size_t base = IMAP4MessageCache::ProcessBytes();
    for (uint32_t start : {1u, 17u}) {
        IMAP4MessageCache cache;
        size_t misses = 0, hits = 0;
        for (int round = 0; round < 3; round++) {
            for (uint32_t i = 0; i < messages; i++) {
                // Turns the position into a UID from 1 to 40 that wraps round: with start 17 the
                // round begins at 18, reaches 40 at i = 22 and goes on with 1.
                const uint32_t uid = 1 + (start + i) % messages;
                if (cache.Find(uid, 5)) {
                    hits++;
                    continue;
                }
                misses++;
                cache.Put(uid, 5, Text(10240, char('a' + uid % 26)));
            }
        }
        EXPECT_EQ(misses, size_t(messages)) << "start " << start;
        EXPECT_EQ(hits, size_t(2 * messages)) << "start " << start;
        ASSERT_NE(cache.Find(3, 5), nullptr);
        EXPECT_EQ(*cache.Find(3, 5), std::string(10240, char('a' + 3)));
    }
    EXPECT_EQ(IMAP4MessageCache::ProcessBytes(), base);
}

TEST(IMAP4MessageCache, TheProcessBoundHoldsAcrossSessions) {
    const size_t base = IMAP4MessageCache::ProcessBytes();
    const size_t big = IMAP4MessageCache::kLargest;
    // The division gives how many largest texts still fit in the process, and adding 2 makes sure
    // that some sessions find no room.
    const size_t sessions = (IMAP4MessageCache::kProcessBytes - base) / big + 2;
    std::vector<std::unique_ptr<IMAP4MessageCache>> caches;
    size_t kept = 0;
    for (size_t i = 0; i < sessions; i++) {
        caches.push_back(std::make_unique<IMAP4MessageCache>());
        caches.back()->Put(1, 0, Text(big, 'z'));
        // Each cache holds 1 text or 0, counted right after its Put. The byte check below then
        // also shows that no session's text was later evicted to make room for another session.
        kept += caches.back()->Count();
    }
    EXPECT_LE(IMAP4MessageCache::ProcessBytes(), IMAP4MessageCache::kProcessBytes);
    EXPECT_LT(kept, sessions);
    EXPECT_EQ(IMAP4MessageCache::ProcessBytes(), base + kept * big);
    // Room again once a session lets go.
    caches.front().reset();
    // The last session was refused before; with the first one gone its bytes are back in the
    // shared total, and the same Put now succeeds.
    caches.back()->Put(1, 0, Text(big, 'z'));
    EXPECT_NE(caches.back()->Find(1, 0), nullptr);
    caches.clear();
    EXPECT_EQ(IMAP4MessageCache::ProcessBytes(), base);
}

// Clearing a selection has to empty its message cache too, since the next mailbox can use the same
// UIDs for other messages.
TEST(IMAP4MessageCache, SelectionClearLetsGo) {
    IMAP4Selection sel;
    sel.objID = 3;
    sel.messages.Put(5, 9, Text(40, 'q'));
    sel.Clear();
    EXPECT_EQ(sel.messages.Count(), 0u);
    EXPECT_EQ(sel.messages.Find(5, 9), nullptr);
}

TEST(IMAP4MessageVersion, FollowsTheTextNotTheFlags) {
    MLItem row;
    row.ObjType = row.typeBlock[0] = 4;
    row.typeBlock[2] = 0x12, row.typeBlock[5] = 0x34;  // change stamp
    // The name is stored with its length in the first byte and no terminator, so the characters
    // start at index 1.
    row.name[0] = 5;
    std::memcpy(row.name + 1, "Hello", 5);
    // The length is passed explicitly because the value contains zero bytes, which would end a C
    // string at once. A return of 1 means the field was stored.
    ASSERT_EQ(MLItem::SetFieldData(&row, 1004, 14, "\0\0\0\1", 4), 1);
    const uint64_t v = IMAP4MessageVersion(&row);
    EXPECT_EQ(IMAP4MessageVersion(&row), v);

    // Flags: the status word, and the flags kept with the message.
    MLItem flagged(row);
    // The flag changes pile up on the same copy, and the version has to stay equal after each
    // step.
    MLItem::SetStatus(&flagged, 0x80 | 0x40 | 0x10);
    EXPECT_EQ(IMAP4MessageVersion(&flagged), v);
    const char kept[] = "+\\Answered $Label1";
    // The - 1 leaves the terminating zero out of the stored value.
    ASSERT_EQ(MLItem::SetFieldData(&flagged, kIMAP4KeptFlagsField, 0, kept, sizeof kept - 1), 1);
    EXPECT_EQ(IMAP4MessageVersion(&flagged), v);
    flagged.itemFlags |= 0x80;  // marked deleted in this session
    EXPECT_EQ(IMAP4MessageVersion(&flagged), v);

    // What stands for the text: stamp, name, fields, size, identity.
    struct {
        const char* what;
        // Lambdas without captures convert to this function pointer, so each row carries its own
        // edit.
        void (*change)(MLItem*);
    } changes[] = {
        {"stamp", [](MLItem* r) { r->typeBlock[5]++; }},
        {"name", [](MLItem* r) { r->name[1] = 'J'; }},
        {"field", [](MLItem* r) { MLItem::SetFieldData(r, 1004, 14, "\0\0\0\2", 4); }},
        {"new field", [](MLItem* r) { MLItem::SetFieldData(r, 1001, 0, "Subject", 7); }},
        {"size", [](MLItem* r) { r->size = 99; }},
        {"location", [](MLItem* r) { r->typeBlock[11] = 7; }},
        {"uid", [](MLItem* r) { r->UID = 12; }},
    };
    for (const auto& c : changes) {
        // Starts from the untouched row each time, so every edit has to change the version by
        // itself and cannot hide behind an earlier one.
        MLItem changed(row);
        c.change(&changed);
        EXPECT_NE(IMAP4MessageVersion(&changed), v) << c.what;
    }
}

}  // namespace
