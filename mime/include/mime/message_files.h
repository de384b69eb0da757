// The files attached to a message, read from the core server for a message encoder. Both mail
// read protocols write a message the same way: the encoder gets the message and its recipients,
// then the record of every file (Announce), then the body, then each file's forks (Write), then
// the end. The message must be the session's current object at each call and stays current after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "mime/inet_msg.h"

// How a message's body went into its encoder (FeedMessageBody).
enum class BodyFeed {
    kDone,               // every kind fed (kinds the encoder refused are left out)
    kEncoderFailed,      // the encoder refused the body text or a text end: its code is given
    kBodyReadFailed,     // reading the body text from the core server failed
    kOptionalReadFailed  // reading a kind other than the body text failed after some of it came
};

struct BodyFeedResult {
    BodyFeed status = BodyFeed::kDone;
    int32_t code = 0;   // the encoder's code for kEncoderFailed
    bool html = false;  // an HTML body came (its end is the caller's)
};

// Feeds the current object's body data to `encoder` piece by piece (`piece` bytes at most): the
// styled text (edited-document data replaces style data), the text, then the HTML body. The body
// text is essential; the encoder may refuse the other kinds (the message goes on without them). A
// kind that cannot be read ends only that kind, unless `optionalReadFatal` and some of it came.
// The text is ended before the HTML body, and at the end when no HTML body came; a message whose
// only body is HTML gets no text end (its HTML is its text).
[[nodiscard]] BodyFeedResult FeedMessageBody(CInetClient* core, CInetMsg* encoder, size_t piece,
                                             bool optionalReadFatal);

// The Internet header block stored with the open message (form field 8014), or empty; `row` is
// the message's listing row, looked at when the opened item lacks the field. A message kept as it
// came (field kKeptBodyField) has its body after the block, behind an empty line: the encoder's
// stored-message mode writes such a message as it is.
[[nodiscard]] std::string StoredInternetText(CInetClient* core, const MLItem* row);

// The sender of the open message for the encoder: its listing's sender entry, else the form's
// sender field as a name. False when the message names none.
bool FindMessageSender(CInetClient* core, MLItem* sender);

class CMessageFiles {
  public:
    // Opens every attachment of the current message in turn, keeps the files' records, fork sizes
    // and names, and hands each record to encoder->AcceptInetCliAttachment. Entries that are not
    // files, and HTML bodies the gateway kept as files, are left out. 0, or the first failure
    // (an attachment that cannot be opened, an encoder refusal).
    [[nodiscard]] ZPErr Announce(CInetClient* core, CInetMsg* encoder);

    // Opens the announced files again, pictures embedded in the text first, and streams each one
    // to the encoder: Attachment, its resource fork and its data fork piece by piece, then the
    // end of the data fork. Nothing of a file is held beyond one piece. 0 or the first failure;
    // a data fork that ends short of its announced size is a failure (the part would be cut).
    [[nodiscard]] ZPErr Write(CInetClient* core, CInetMsg* encoder);

    size_t Count() const { return fFiles.size(); }

  private:
    struct File {
        int16_t index = 0;  // the attachment's position in the message
        bool embedded = false;
        std::string name;
        uint64_t dataLength = 0, resLength = 0;
    };
    // Opens attachment `index` of `message` and waits for it; it becomes the current object.
    static ZPErr OpenFile(CInetClient* core, int16_t message, int16_t index);
    // Closes the current attachment and makes `message` current again.
    static void CloseFile(CInetClient* core, int16_t message);
    std::vector<File> fFiles;
    int16_t fMessage = -1;
};
