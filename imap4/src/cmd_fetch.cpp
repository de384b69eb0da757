// FETCH and UID FETCH: the walk over the selected mailbox's messages. A message is opened only when
// an item needs its text; the text is encoded once per message into memory and every literal
// item (whole message, header, text, header fields, parts) is cut from it, so that RFC822.SIZE,
// BODY[] and the sections always agree. The session keeps the last texts it wrote (the selection's
// message cache, keyed by the listing row's version), so that a message fetched again is neither
// opened nor written again; a partial fetch also keeps the encoded text in the session's literal
// cache until the range that reaches the end of its item has been sent.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "mime/immime.h"
#include "mime/imrfce.h"
#include "data/item_kinds.h"
#include "mime/inet_msg.h"
#include "mime/message_render.h"
#include "mime/message_sizes.h"
#include "mailbox_store.h"
#include "selected_state.h"

namespace {

constexpr uint32_t kIMAP4Writer = 0x494D4150;  // 'IMAP': the sizes of the text FETCH sends

std::unique_ptr<CIMRFCe> NewIMAP4MessageEncoder() {
    // The one place that chooses the encoder of FETCH.
    std::unique_ptr<CIMMIME> mime = NewMIMEEncoder();
    mime->SetUseSignature(false);  // FETCH gives the message as stored, without the global signature
    return std::unique_ptr<CIMRFCe>(mime.release());
}

MessageRenderOptions IMAP4RenderOptions(const MLItem* row) {
    MessageRenderOptions o;
    o.row = row;
    // FETCH always writes MIME, the text as multipart/alternative of plain text and HTML,
    // MacBinary for files with a resource fork and base64 for the others.
    o.encoderOptions = {{1702, 1}, {1704, 4}, {1706, 2}, {1707, 1}};
    o.bodyPiece = 8192;
    o.optionalReadFatal = true;
    o.fieldsFatal = true;
    o.bodyReadError = 1007;
    o.log = IMAP4Log;
    return o;
}

constexpr size_t kPiece = 4096;

using HeldSends = IMAP4HeldSends;
// Messages answered from the listing alone per step, so that the session stays responsive.
constexpr int kRowsPerStep = 101;

// Writes the open message (the session's current object) through the FETCH encoder; *storedID
// is the Message-ID of its stored Internet headers, if any.
ZPErr EncodeOpenMessage(CInetClient* core, const MLItem& row, std::string* text, std::string* storedID) {
    CalculatingSizeDocBuf buf;
    storedID->clear();
    std::unique_ptr<CIMRFCe> enc = NewIMAP4MessageEncoder();
    std::string stored;
    if (ZPErr r = RenderOpenMessage(core, enc.get(), &buf, IMAP4RenderOptions(&row), &stored)) return r;
    *text = buf.TakeText();
    // The block's Message-ID is the message's only where the encoder wrote the message from the
    // block (a form that keeps no Internet headers gets the generated one).
    std::string blockID = stored.empty() ? std::string() : IMAP4HeaderField(stored, "Message-ID");
    if (!blockID.empty() && IMAP4HeaderField(*text, "Message-ID") == blockID) *storedID = blockID;
    return 0;
}

}  // namespace

namespace {

// Opens the message on the row that holds its UID now (the listing may have changed since the
// command began: a message deleted elsewhere is unreadable), writes its text and keeps it for the
// session. keepUnread opens it without taking the unread mark away; *row (if given) is where the
// search for the row starts, and becomes the row after it. Back at the mailbox on return.
ZPErr OpenAndEncode(CIMAP4Protocol* session, const IMAP4Message& m, bool keepUnread, int32_t* row,
                    std::shared_ptr<const std::string>* text) {
    IMAP4Selection& sel = session->Selection();
    CInetClient* core = session->Host()->Core();
    ZPErr r = core->SetOpenInetObj(sel.objID, nullptr);
    MLItem scratch;
    const MLItem* now = nullptr;
    int32_t at = -1;
    if (r == 0 &&
        ((at = IMAP4PeekMessageRow(core, sel.objID, sel.inbox, m.uid, &scratch, &now, row ? *row : 0)) < 0 || !now))
        r = kInetErrNoObject;
    if (at >= 0 && row) *row = at + 1;
    // The version of the row the message is opened on: its text is what that row stands for.
    const uint64_t version = r == 0 ? IMAP4MessageVersion(now) : 0;
    const int16_t index = r == 0 ? int16_t(now->Index) : 0;
    if (r == 0) {
        if (keepUnread) {
            const uint16_t keep = 0x8000;
            r = core->OpenObjectPriv(sel.objID, index, false, false, &keep);
        } else {
            r = core->OpenObject(sel.objID, index, false);
        }
        if (r == 0) r = core->WaitForObject(-1);
        // Never another message's text under this UID.
        if (r == 0 && IMAP4ObjectId(core, core->GetCurrentObjID()) != m.uid) r = kInetErrNoObject;
    }
    std::string encoded, storedID;
    if (r == 0) r = EncodeOpenMessage(core, m.row(), &encoded, &storedID);
    if (r == 0 && !storedID.empty()) sel.storedIDs[m.uid] = storedID;
    for (int i = 0; i < 16; i++) {
        int16_t cur = core->GetCurrentObjID();
        if (cur == sel.objID || cur < 0) break;
        core->CloseObject(-1);
    }
    if (r) return r;
    sel.encodings++;
    sel.sizes[m.uid] = encoded.size();
    try {
        *text = std::make_shared<const std::string>(std::move(encoded));
    } catch (const std::bad_alloc&) {
        return kIMAP4ErrMemory;
    }
    sel.messages.Put(m.uid, version, *text);
    return 0;
}

}  // namespace

ZPErr IMAP4EncodeSelected(CIMAP4Protocol* session, const IMAP4Message& m, std::shared_ptr<const std::string>* text) {
    IMAP4Selection& sel = session->Selection();
    CInetClient* core = session->Host()->Core();
    if (!core) return kInetErrNoObject;
    MLItem scratch;
    const MLItem* now = nullptr;
    // The row as the listing holds it now: a change heard of since the command began counts.
    if (IMAP4PeekMessageRow(core, sel.objID, sel.inbox, m.uid, &scratch, &now) >= 0 && now &&
        (*text = sel.messages.Find(m.uid, IMAP4MessageVersion(now)))) {
        sel.sizes[m.uid] = (*text)->size();
        return 0;
    }
    // Read without taking the unread mark away.
    return OpenAndEncode(session, m, true, nullptr, text);
}

namespace {

bool NeedsText(uint32_t kind) {
    switch (kind) {
        case ITEM_RFC822_SIZE:
        case ITEM_UID:
        case ITEM_FLAGS:
        case ITEM_INTERNALDATE:
            return false;
        default:
            return true;
    }
}

class CIMAP4FetchHandler : public CIMAP4RequestHandler {
  public:
    explicit CIMAP4FetchHandler(int32_t kind) : fKind(kind) {}
    int Start(CIMAPTokenizer* tokens) override;
    int HandleEvent(int32_t event, int32_t result) override;
    bool WantsSteps() const override { return true; }

  private:
    int Done(ZPErr r) { return r ? r : kIMAP4Complete; }
    // Whether a message after the walk's position is in the set (the rest of the walk answers
    // something or names a message that could not be read).
    bool WantsMore() const {
        for (size_t at = fNext; at < fMessages.size(); at++)
            if (fSet.Contains(fKind == 1 ? fMessages[at].uid : uint32_t(at + 1))) return true;
        return false;
    }
    // A BAD answer, counted against the session.
    int Bad(const char* text);
    // Answers one message: 0 done, or a code that ends the command (answered already). *opened
    // tells whether the message had to be opened on the core server.
    ZPErr Answer(IMAP4Message& m, uint32_t seq, bool* opened);
    ZPErr TakeText(IMAP4Message& m, uint32_t seq, bool* opened, std::shared_ptr<const std::string>* text,
                   bool* markedRead, bool* answered);
    ZPErr SendLiteral(const std::string& name, const tFetchItem& item, std::string_view literal);
    // Closes what the message left open, back to the mailbox.

    int32_t fKind;  // 2 FETCH, 1 UID FETCH
    IMAP4FetchRequest fRequest;
    tSequenceSet fSet;
    std::vector<IMAP4Message> fMessages;
    size_t fNext = 0;
    // The row after the last message row found: the messages are answered in listing order.
    int32_t fNextRow = 0;
    // The same for the rows copied as their messages are answered.
    int32_t fRowHint = 0;
    bool fWantsText = false;
    bool fWantsUID = false;
    bool fRanges = false;
    // The first message that could not be read (gone meanwhile): the others are still answered,
    // and the command ends with NO naming it.
    uint32_t fFailedSeq = 0;
    ZPErr fFailure = 0;
};

int CIMAP4FetchHandler::Bad(const char* text) {
    ZPErr r = fSession->SendLine("%s %s", fSession->Tag(), text);
    fSession->NoteBadCommand();
    return Done(r);
}

int CIMAP4FetchHandler::Start(CIMAPTokenizer* tokens) {
    IMAP4Selection& sel = fSession->Selection();
    const char* tag = fSession->Tag();
    if (!sel.Selected()) return Bad("BAD [CLIENTBUG] FETCH folder not open");
    IMAPToken set;
    if (tokens->Next(&set, 8000) != kIMAPTokAtom || set.cut || ParseSequenceSet(&fSet, set.text.c_str()) != kIMAPSeqOK)
        return Bad("BAD [CLIENTBUG] FETCH invalid sequence");
    IMAP4Log(5, "Fetch Sequence %s", LogEscapeText(set.text, 200).c_str());
    std::string error;
    if (!ParseFetchItems(tokens->Rest(), sel.mode == 1, &fRequest, &error)) {
        // The reply formats begin with the tag's "%s ".
        return Bad(error.c_str() + (error.compare(0, 3, "%s ") == 0 ? 3 : 0));
    }
    IMAP4Log(5, "Peeking=%d", int(fRequest.seenMode));
    for (const tFetchItem& it : fRequest.items) {
        fWantsText |= NeedsText(it.kind);
        fWantsUID |= it.kind == ITEM_UID;
        fRanges |= it.hasRange;
    }
    CInetClient* core = fSession->Host()->Core();
    ZPErr r = core ? core->SetOpenInetObj(sel.objID, nullptr) : ZPErr(kInetErrNoObject);
    // The messages without their rows: each message's row is copied when it is answered.
    if (r == 0) r = IMAP4ClientMessages(core, sel, &fMessages, false);
    if (r) return Done(fSession->SendFailure(r, "%s NO FETCH unable to list selected folder", tag));
    if (fKind == 2) {
        bool beyond = !fSet.ranges.empty() && !fSet.ranges[0].lowStar && fSet.ranges[0].low > sel.messageCount;
        fSet.ResolveStar(sel.messageCount);
        if (beyond) return Bad("BAD [CLIENTBUG] FETCH invalid sequence");
    } else {
        // "*" is the highest UID of the mailbox, so that n:* always takes the last message.
        uint32_t highest = 0;
        for (const IMAP4Message& m : fMessages) highest = std::max(highest, m.uid);
        fSet.ResolveStar(highest);
    }
    // The walk begins at once: a FETCH answered from the listing or from texts the session kept
    // ends here, without waiting for the session's next turn.
    return HandleEvent(kInetNoEvent, 0);
}

int CIMAP4FetchHandler::HandleEvent(int32_t event, int32_t result) {
    const char* tag = fSession->Tag();
    if (event == 2) {
        IMAP4Log(5, "Unexpected Logout in CIMAP4FetchHandler::HandleEvent");
        return Done(fSession->SendLine("%s NO FETCH unexpected session termination", tag));
    }
    if (event != kInetNoEvent) {
        // Row changes of the mailbox (our own opens mark messages read) do not stop the walk.
        IMAP4Log(5, "FetchHandler: Event=%d, Result=%ld", int(event), long(result));
        return kIMAP4Running;
    }
    // The responses of this step and the tagged answer leave together.
    HeldSends held(fSession->Host());
    for (int rows = 0; fNext < fMessages.size() && rows < kRowsPerStep; rows++) {
        size_t at = fNext++;
        IMAP4Message& m = fMessages[at];
        uint32_t seq = uint32_t(at + 1);
        if (!fSet.Contains(fKind == 1 ? m.uid : seq)) continue;
        if (m.gone) {
            // Deleted elsewhere and not yet told: the number stays, the message cannot be read.
            if (!fFailure) {
                fFailure = kInetErrNoObject;
                fFailedSeq = seq;
            }
            continue;
        }
        // The row as the listing holds it now, for as long as the message is answered.
        if (ZPErr t = IMAP4TakeRow(fSession->Host()->Core(), fSession->Selection(), &m, &fRowHint)) {
            if (t == kIMAP4ErrMemory)
                return Done(fSession->SendLine("%s NO [SERVERBUG] FETCH failed, internal error %d", tag, int(t)));
            // Gone since the command began: it is not answered, the end says NO.
            if (!fFailure) {
                fFailure = kInetErrNoObject;
                fFailedSeq = seq;
            }
            continue;
        }
        bool opened = false;
        ZPErr r = Answer(m, seq, &opened);
        m.copy.reset();
        if (r) return Done(r == kIMAP4Complete ? 0 : r);
        // A message that had to be opened ends the step, so that other sessions get their turn
        // before the next one is opened; one answered from what the session kept does not. When
        // no later message is wanted the command ends here, its tagged answer leaving with the
        // last response instead of waiting for the session's next turn.
        if (opened) {
            if (WantsMore()) return kIMAP4Running;
            fNext = fMessages.size();
        }
    }
    if (fNext < fMessages.size()) return kIMAP4Running;
    if (fFailure)
        return Done(fSession->SendFailure(fFailure, "%s NO FETCH failed, message %u could not be read", tag, fFailedSeq));
    return Done(fSession->SendLine("%s OK FETCH completed", tag));
}

ZPErr CIMAP4FetchHandler::SendLiteral(const std::string& name, const tFetchItem& item, std::string_view literal) {
    std::string head = name;
    std::string_view bytes = literal;
    if (item.hasRange) {
        head += "<" + std::to_string(item.partialStart) + ">";
        bytes = IMAP4PartialRange(literal, item.partialStart, item.partialCount);
    }
    if (bytes.empty()) return fSession->SendText("%s \"\"", head.c_str());
    ZPErr r = fSession->SendLine("%s {%zu}", head.c_str(), bytes.size());
    for (size_t at = 0; !r && at < bytes.size(); at += kPiece) r = fSession->SendData(bytes.substr(at, kPiece));
    return r;
}

// The message's text, where its items need it: kept from an earlier range, kept for the row's
// version, or opened and encoded. *answered when the message ends here (its failure noted, or the
// command ended); the result is then what Answer returns.
ZPErr CIMAP4FetchHandler::TakeText(IMAP4Message& m, uint32_t seq, bool* opened,
                                   std::shared_ptr<const std::string>* text, bool* markedRead, bool* answered) {
    IMAP4Selection& sel = fSession->Selection();
    CInetClient* core = fSession->Host()->Core();
    const char* tag = fSession->Tag();
    bool needText = fWantsText;
    for (const tFetchItem& it : fRequest.items) {
        if (it.kind != ITEM_RFC822_SIZE || sel.sizes.count(m.uid)) continue;
        // Another session (or an earlier selection) may have written this message already.
        uint64_t known = 0;
        if (CMessageSizeCache::Shared().Find(MessageSizeKey::Of(kIMAP4Writer, fSession->UserName(), &m.row()), &known))
            sel.sizes[m.uid] = known;
        else
            needText = true;
    }
    if (needText && fRanges) *text = sel.FindLiteral(m.uid, "");
    // A FETCH that marks an unread message read opens it: the core server marks it on the open.
    const bool marks = fRequest.seenMode == 0 && (MLItem::GetStatus(&m.row()) & 0x80);
    if (needText && !*text && !marks) {
        // The row as the listing holds it now: a change heard of since the command began counts.
        MLItem scratch;
        const MLItem* now = nullptr;
        int32_t at = IMAP4PeekMessageRow(core, sel.objID, sel.inbox, m.uid, &scratch, &now, fNextRow);
        if (at >= 0 && now && (*text = sel.messages.Find(m.uid, IMAP4MessageVersion(now)))) fNextRow = at + 1;
    }
    if (needText && !*text) {
        *opened = true;
        if (ZPErr r = OpenAndEncode(fSession, m, fRequest.seenMode == 1, &fNextRow, text)) {
            if (r == kIMAP4ErrMemory) {
                fSession->SendLine("%s NO [SERVERBUG] FETCH failed, internal error %d", tag, int(kIMAP4ErrMemory));
                *answered = true;
                return kIMAP4Complete;
            }
            // Nothing of this message was sent; the rest are answered, the end says NO.
            IMAP4Log(5, "Unable to open selected message, %d", int(r));
            if (!fFailure) {
                fFailure = r;
                fFailedSeq = seq;
            }
            *answered = true;
            return 0;
        }
        IMAP4Log(5, "FETCH encoded message UID %u (%zu bytes)", m.uid, (*text)->size());
        CMessageSizeCache::Shared().Put(MessageSizeKey::Of(kIMAP4Writer, fSession->UserName(), &m.row()), (*text)->size());
        uint16_t status = MLItem::GetStatus(&m.row());
        if (fRequest.seenMode == 0 && (status & 0x80)) {
            if (m.copy) MLItem::SetStatus(m.copy.get(), uint16_t(status & ~0x80));
            *markedRead = true;
        }
    }
    return 0;
}

ZPErr CIMAP4FetchHandler::Answer(IMAP4Message& m, uint32_t seq, bool* opened) {
    // The message's response leaves in one send where it fits, not one per item.
    HeldSends held(fSession->Host());
    IMAP4Selection& sel = fSession->Selection();
    std::shared_ptr<const std::string> text;
    bool markedRead = false;
    bool answered = false;
    if (ZPErr r = TakeText(m, seq, opened, &text, &markedRead, &answered); answered) return r;
    std::string_view msg = text ? std::string_view(*text) : std::string_view();
    ZPErr r = fSession->SendText("* %u FETCH (", seq);
    bool first = true;
    bool flagsSent = false;
    bool rangeAtEnd = false;
    auto sep = [&]() -> ZPErr {
        if (first) {
            first = false;
            return 0;
        }
        return fSession->SendText(" ");
    };
    auto flags = [&]() {
        bool sessionDeleted = (m.row().itemFlags & 0x80) != 0;
        std::string list = IMAP4MessageFlagList(sel, &m.row(), m.uid, sessionDeleted);
        sel.toldFlags.Set(m.uid, list);
        return list;
    };
    for (const tFetchItem& it : fRequest.items) {
        if (r) break;
        if ((r = sep())) break;
        const std::string& label = it.label;
        auto named = [&](const char* fixed) { return label.empty() ? std::string(fixed) : label; };
        switch (it.kind) {
            case ITEM_RFC822_SIZE:
                r = fSession->SendText("RFC822.SIZE %" PRIu64, text ? uint64_t(text->size()) : sel.sizes[m.uid]);
                break;
            case ITEM_UID:
                r = fSession->SendText("UID %u", m.uid);
                break;
            case ITEM_FLAGS:
                r = fSession->SendText("FLAGS %s", flags().c_str());
                flagsSent = true;
                break;
            case ITEM_INTERNALDATE:
                r = fSession->SendText("INTERNALDATE \"%s\"",
                                       IMAP4InternalDate(IMAP4ItemDate(&m.row()), GetInetMsgServerZone()).c_str());
                break;
            case ITEM_ENVELOPE: {
                char id[128];
                snprintf(id, sizeof id, "<mg.%08x%08x%08x%08x@%s>", MLItem::GetMessageIDHigh(&m.row()),
                         MLItem::GetMessageID(&m.row()), MLItem::GetThreadIDHigh(&m.row()), MLItem::GetThreadID(&m.row()),
                         fSession->Settings().mailDomain.substr(0, 64).c_str());
                auto stored = sel.storedIDs.find(m.uid);
                r = fSession->SendData("ENVELOPE " + IMAP4Envelope(IMAP4HeaderOf(msg), id,
                                                                  stored == sel.storedIDs.end() ? "" : stored->second));
                break;
            }
            case ITEM_BODYSTRUCTURE:
                r = fSession->SendData("BODYSTRUCTURE " + IMAP4BodyStructure(msg, true));
                break;
            case ITEM_BODY:
                r = fSession->SendData("BODY " + IMAP4BodyStructure(msg, false));
                break;
            case ITEM_RFC822:
                r = SendLiteral(named("RFC822"), it, msg);
                rangeAtEnd |= it.hasRange && it.partialStart + it.partialCount >= msg.size();
                break;
            case ITEM_HEADER:
                r = SendLiteral(named("RFC822.HEADER"), it, IMAP4HeaderOf(msg));
                break;
            case ITEM_TEXT:
                r = SendLiteral(named("RFC822.TEXT"), it, IMAP4BodyOf(msg));
                break;
            case ITEM_HEADER_FIELDS:
            case ITEM_HEADER_FIELDS_NOT:
                r = SendLiteral(label, it, IMAP4FilterHeader(IMAP4HeaderOf(msg), it.fieldNames, it.kind == ITEM_HEADER_FIELDS));
                break;
            case ITEM_HEADER_LINES:
            case ITEM_HEADER_LINES_NOT:
                r = SendLiteral("RFC822.HEADER", it,
                                IMAP4FilterHeader(IMAP4HeaderOf(msg), it.fieldNames, it.kind == ITEM_HEADER_LINES));
                break;
            case ITEM_PART:
            case ITEM_PART_MIME: {
                IMAP4Section s = IMAP4ExtractSection(msg, it);
                if (!s.found) r = fSession->SendText("%s \"\"", label.c_str());
                else r = SendLiteral(label, it, s.bytes);
                rangeAtEnd |= it.hasRange && it.partialStart + it.partialCount >= s.bytes.size();
                break;
            }
            default:
                break;
        }
    }
    // A message that this FETCH marked read reports its new flags.
    if (!r && markedRead && !flagsSent) {
        r = sep();
        if (!r) r = fSession->SendText("FLAGS %s", flags().c_str());
    }
    if (!r) {
        if (fKind == 1 && !fWantsUID) r = fSession->SendLine(" UID %u)", m.uid);
        else r = fSession->SendLine(")");
    }
    if (fRanges && text) {
        // A client reading an item in ranges gets it from one encoding; the range that reaches the
        // end lets it go.
        if (rangeAtEnd) sel.DropLiteral(m.uid, "");
        else sel.CacheLiteral(m.uid, "", text);
    }
    return r;
}

}  // namespace

std::unique_ptr<CIMAP4RequestHandler> NewIMAP4FetchHandler() { return std::make_unique<CIMAP4FetchHandler>(2); }
std::unique_ptr<CIMAP4RequestHandler> NewIMAP4UIDFetchHandler() { return std::make_unique<CIMAP4FetchHandler>(1); }
