// A core-server half that records what the stanza side asks of it, and a client session driven
// over a recording transport: stanzas in, the answers' text out.
#pragma once

#include <libxml/tree.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/ml_item.h"
#include "inetcli/field_value.h"
#include "xmpp/xmpp_client.h"
#include "xmpp_test_support.h"

// Stands in for the core server. A recorded call is added to calls as one line of text with its
// arguments, and the result comes from a public member that a test sets beforehand. A test can
// thus steer a failure and then compare the lines. Methods that just hand out data, such as People
// and GetListingItem, leave no line.
class RecordingCore : public XMPPCoreSession {
  public:
    int Login(std::string_view user, std::string_view password) override {
        calls.push_back("Login " + std::string(user) + " " + std::string(password));
        return loginStatus;
    }
    void RefuseLogin(std::string_view) override { calls.push_back("RefuseLogin"); }
    uint32_t UserCID() override {
        calls.push_back("UserCID");
        return cid;
    }
    // Goes through Call, like the other overrides that return Call's result, so setting openStatus
    // makes all of them fail together.
    int OpenUserDesktop() override { return Call("OpenUserDesktop"); }
    int InitializeMyPeople(int notify) override { return Call("InitializeMyPeople " + std::to_string(notify)); }
    int StartIMContainers() override { return Call("StartIMContainers"); }
    int OpenMailbox() override { return Call("OpenMailbox"); }
    int OpenCommunity(const char* resource) override { return Call("OpenCommunity " + std::string(resource)); }
    int AddConferenceItems(xmlNodePtr query) override {
        // The item is added to the caller's query before the status is returned, so it is in the
        // tree even when openStatus reports a failure. The new node belongs to the query's
        // document.
        xmlNodePtr item = xmlNewChild(query, nullptr, BAD_CAST "item", nullptr);
        xmlNewProp(item, BAD_CAST "jid", BAD_CAST "team@conference.zaruvevu.local");
        return Call("AddConferenceItems");
    }

    PeopleTable* People() override { return &people; }
    int LoadProfilePicture(uint32_t c) override { return Call("LoadProfilePicture " + std::to_string(c)); }
    int SendMessage(const char* from, uint32_t to, const char* subject, const char* thread, const char* body) override {
        // Null pointers are written as "(null)", because a std::string must not be made from null
        // and because a test has to tell a missing subject or thread from an empty one. An empty
        // thread shows as two spaces in a row.
        calls.push_back("SendMessage " + std::string(from ? from : "(null)") + " " + std::to_string(to) + " " +
                        std::string(subject ? subject : "(null)") + " " + std::string(thread ? thread : "(null)") + " " +
                        std::string(body ? body : "(null)"));
        return sendStatus;
    }
    int CreateChat(uint32_t to, const char* text, int state) override {
        return Call("CreateChat " + std::to_string(to) + " " + std::string(text ? text : "(null)") + " " +
                    std::to_string(state));
    }
    bool IsUserLoggedIn(uint32_t c) override {
        calls.push_back("IsUserLoggedIn " + std::to_string(c));
        return online;
    }
    int SetStatusMessage(const char* text) override {
        calls.push_back("SetStatusMessage " + std::string(text ? text : "(null)"));
        return statusResult;
    }

    int RunDirectorySearch(const char* text, uint32_t options) override {
        calls.push_back("RunDirectorySearch " + std::string(text) + " " + std::to_string(options));
        return searchStatus;
    }
    MLItem* GetListingItem(bool next) override {
        // False starts again at the first item and true moves on by one. With two items the calls
        // false, true, true give the first, the second and null. The pointers lead into listing,
        // so that vector must not change while a caller still uses one.
        walk = next ? walk + 1 : 0;
        return walk < listing.size() ? &listing[walk] : nullptr;
    }
    void CloseListing() override { calls.push_back("CloseListing"); }
    int OpenBookmarksFolder() override { return Call("OpenBookmarksFolder"); }
    int CreateBookmark(const char* name, const char* url) override {
        calls.push_back("CreateBookmark " + std::string(name) + "|" + url);
        return bookmarkStatus;
    }
    int ReplaceBookmark(const MLItem* item, const char* name, const char* url) override {
        // Names the old bookmark by its index alone, then gives the new name and address with a
        // bar between them, as CreateBookmark does.
        calls.push_back("ReplaceBookmark " + std::to_string(item->Index) + " " + name + "|" + url);
        return bookmarkStatus;
    }
    int DeleteBookmark(const MLItem* item) override {
        calls.push_back("DeleteBookmark " + std::to_string(item->Index));
        return bookmarkStatus;
    }
    int PostNowPlaying(const char* name, const char* text) override {
        calls.push_back("PostNowPlaying " + std::string(name));
        // The text is kept apart from the record, so a test can compare the line with the name and
        // look at the text by itself.
        tuneText = text;
        return tuneStatus;
    }
    // Profiles: the fields of each CID (0 the user's own) as (field id, index, text).
    struct ProfileField {
        int16_t id;
        int32_t index;
        std::string text;
    };
    int LoadProfile(ProfileRec* profile, uint32_t c) override {
        calls.push_back("LoadProfile " + std::to_string(c));
        auto it = profiles.find(c);
        // A CID without an entry in profiles fails with 1081, after the call has been recorded. An
        // entry with an empty list succeeds and adds nothing.
        if (it == profiles.end()) return 1081;
        for (const ProfileField& f : it->second) {
            // The value is zeroed and cleared before it is filled, so no stale content is taken
            // for a string, and cleared again after ProfileResumeEntry has read it. The fields are
            // handed over in the order in which the test listed them.
            FieldValue v{};
            ClearFieldValue(&v);
            SetFieldValueString(&v, f.text.data(), f.text.size(), f.id, f.index);
            ProfileResumeEntry(profile, f.id, f.index, &v);
            ClearFieldValue(&v);
        }
        return 0;
    }
    int LoadOwnProfile() override {
        // The record is made on the first call and used again later. It stays even when
        // LoadProfile finds no entry for CID 0 and returns 1081.
        if (!own) own = std::make_unique<ProfileRec>();
        return LoadProfile(own.get(), 0);
    }
    // Needs LoadOwnProfile first: without a loaded record it returns 1015 and leaves the vcard
    // element alone.
    int AddOwnProfileToVCard(xmlNodePtr vcard) override { return own ? AddProfileToVCard(*own, vcard) : 1015; }
    int SendVCardBag(const FieldList* list) override {
        // Puts the whole list on one line as id.index=text. A field 7 with index 0 and the text
        // Pat gives "SendVCardBag 7.0=Pat". The text is taken by its length, since the data need
        // not end in a zero byte.
        std::string what = "SendVCardBag";
        for (int32_t i = 0; i < GetFieldCount(list); i++) {
            const FieldValue* v = GetFieldAt(list, i);
            uint64_t n = 0;
            const uint8_t* d = GetFieldValueData(v, &n);
            what += " " + std::to_string(v->fieldID) + "." + std::to_string(v->index) + "=" +
                    std::string(reinterpret_cast<const char*>(d), size_t(n));
        }
        calls.push_back(what);
        return bagStatus;
    }
    int StoreVCardPhoto(const char* text, size_t length) override {
        // Records the full length but at most the first 8 characters, which keeps a large picture
        // out of the failure messages. The smaller of the two counts is used, so a shorter text is
        // not read past its end.
        calls.push_back("StoreVCardPhoto " + std::to_string(length) + " " + std::string(text, std::min<size_t>(length, 8)));
        return 0;
    }

    PeopleTable people;
    std::vector<std::string> calls;
    std::vector<MLItem> listing;
    size_t walk = 0;
    int searchStatus = 0;
    int bookmarkStatus = 0;
    int tuneStatus = 0;
    int bagStatus = 0;
    std::string tuneText;
    std::map<uint32_t, std::vector<ProfileField>> profiles;
    std::unique_ptr<ProfileRec> own;
    int sendStatus = 0;
    int statusResult = 0;
    bool online = false;
    int loginStatus = 0;
    int openStatus = 0;
    uint32_t cid = 1004;

  private:
    int Call(std::string what) {
        calls.push_back(std::move(what));
        return openStatus;
    }
};

// The stream element is deliberately left without an end tag: the stanzas fed later are its
// children, and closing it would end the stream.
inline const std::string kStreamOpen =
    "<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client' "
    "to='zaruvevu.local' version='1.0'>";

// A client session with its stream open.
struct SessionRun {
    // The order of these members matters. The session gets pointers to the transport and the core,
    // so both are built before it and destroyed after it.
    RecordingTransport transport;
    RecordingCore core;
    XMPPClientSession session{0x42, &transport, &core};
    std::vector<int> results;

    SessionRun() {
        (void)session.ProcessInboundBuffer(kStreamOpen.data(), kStreamOpen.size());
        // Drops the server's answer to the stream header, so it does not show up among a test's
        // own answers.
        transport.sent.clear();
    }
    // Feeds the text, runs every stanza it made and returns what was sent meanwhile.
    std::string Exchange(std::string_view text) {
        transport.sent.clear();
        results.clear();
        parseResult = session.ProcessInboundBuffer(text.data(), text.size());
        // The buffer call takes in the text and Idle runs what came of it. Taken is asked after
        // Idle and tells whether that call had a stanza to run. The loop ends at the first Idle
        // without one, and its result is not kept, so results has one entry for each stanza run.
        for (;;) {
            int r = session.Idle();
            if (!session.Taken()) break;
            results.push_back(r);
        }
        return transport.sent;
    }
    // Logs in as demo by PLAIN and forgets what that recorded.
    void LogIn() {
        Exchange("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGRlbW8AZGVtby1wYXNz</auth>");
        core.calls.clear();
        transport.sent.clear();
    }
    int parseResult = 0;
};

// Parses answers sent back to back (each a complete element) into one document under <all>, with
// the stream prefix declared; null when they are no well-formed sequence.
inline xmlDocPtr ParseAnswers(const std::string& text) {
    // Answers sent one after another have no common root, which XML demands, so one is put round
    // them. It also declares the stream prefix, which the answers use without declaring it
    // themselves, and the client namespace as the default.
    std::string all = "<all xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" + text + "</all>";
    return xmlReadMemory(all.data(), int(all.size()), nullptr, "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// The element children of a node.
inline std::vector<xmlNodePtr> Elements(xmlNodePtr parent) {
    std::vector<xmlNodePtr> out;
    // A null parent gives an empty list. Text between the elements is left out, so index 0 is the
    // first element even after white space.
    for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    return out;
}

inline std::string Attr(xmlNodePtr e, const char* name) {
    // The returned copy belongs to the caller and is freed once it is in the string. An absent
    // attribute gives null and so "", the same as an empty one.
    xmlChar* v = xmlGetProp(e, BAD_CAST name);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

inline std::string NS(xmlNodePtr e) { return e && e->ns && e->ns->href ? reinterpret_cast<const char*>(e->ns->href) : ""; }
inline std::string Name(xmlNodePtr e) { return e ? reinterpret_cast<const char*>(e->name) : ""; }
inline std::string Content(xmlNodePtr e) {
    // Joins the text of the node and all its descendants, with entities resolved. The result is a
    // copy that has to be freed here.
    xmlChar* v = xmlNodeGetContent(e);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// A parsed sequence of answers, freed with the holder.
struct Answers {
    explicit Answers(const std::string& text) : doc(ParseAnswers(text)) {}
    ~Answers() {
        if (doc) xmlFreeDoc(doc);
    }
    // Copying is ruled out because two holders of one document would both free it. The nodes that
    // List returns belong to this document, so they must not be used after the holder is gone.
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;
    // Text that did not parse gives an empty list rather than a crash, so a test sees it as a
    // wrong count of answers.
    std::vector<xmlNodePtr> List() const { return doc ? Elements(xmlDocGetRootElement(doc)) : std::vector<xmlNodePtr>{}; }
    xmlDocPtr doc;
};

// The stanza error condition of an answer ("" when it is no error): the first child of "error"
// in the stanza namespace.
inline std::string Condition(xmlNodePtr answer) {
    // Looks at direct children alone: the error element under the answer, then its first child in
    // the stanza namespace. An application's own condition in another namespace is passed over,
    // wherever it stands.
    for (xmlNodePtr e : Elements(answer))
        if (Name(e) == "error")
            for (xmlNodePtr c : Elements(e))
                if (NS(c) == "urn:ietf:params:xml:ns:xmpp-stanzas") return Name(c);
    return "";
}
