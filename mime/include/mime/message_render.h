// One stored message written as Internet mail. Every service that hands a message's text to a
// client writes it here, so that the same message reads the same over each of them: the session
// opens the message, chooses the encoder and its output, and passes in what differs between the
// services (the encoder's options, how the body is read, which failures end the message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "doc/docbuf.h"
#include "inetcli/inet_client.h"
#include "mime/imrfce.h"

// The steps of a message, announced as it is written (a session shows them in its crash report).
enum class RenderStep {
    kMessage,     // the message's item, sender and header
    kRecipients,  // its recipients (address-book lists expanded) and form fields
    kBody,        // its file records and body text
    kFiles        // its files' forks and the end of the message
};

struct MessageRenderOptions {
    // The message's listing row, or null: looked at where the opened item lacks its stored
    // Internet headers or is missing altogether.
    const MLItem* row = nullptr;
    // SetOption calls made after the encoder started (number, value), in this order.
    std::vector<std::pair<int32_t, int32_t>> encoderOptions;
    bool writeUID = false;  // an "X-UID:" header line
    // The body is read `bodyPiece` bytes at a time; see FeedMessageBody for `optionalReadFatal`.
    size_t bodyPiece = 8192;
    bool optionalReadFatal = true;
    // A failure of the encoder on the form fields ends the message; without it the message goes
    // on without them.
    bool fieldsFatal = true;
    // The result when reading the body from the core server fails.
    ZPErr bodyReadError = 1007;
    InetLogProc log = nullptr;                // the session's log, or none
    std::function<void(RenderStep)> onStep;  // called as each step begins, or none
};

// Writes the open message (the session's current object) through `encoder`, which has not been
// started, into `output`. A message that carries its stored Internet headers is written from
// them; *storedHeaders (when given) receives that block, or empty. The message is current again
// afterwards. 0, 1002 when the encoder cannot start, or the first failure.
[[nodiscard]] ZPErr RenderOpenMessage(CInetClient* core, CIMRFCe* encoder, CDocBuf* output,
                                      const MessageRenderOptions& options, std::string* storedHeaders = nullptr);

// Passes every recipient of the open message to `encoder`, the last one flagged. An entry of an
// address-book list (user class 12 or 13) is opened and its own entries are passed in its place,
// under the kind the list was addressed with; lists inside lists are followed five deep, below
// which a list is passed as one recipient. The open message is current again afterwards. 0, a
// failure of the encoder, or an error of the connection that ends the session.
[[nodiscard]] ZPErr AddRecipientList(CInetClient* core, CInetMsg* encoder, InetLogProc log = nullptr);
