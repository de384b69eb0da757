// The relay copy of an inbound message: mail that an SMTP client hands to the gateway for
// recipients outside the system is stored on the core server as a message of the gateway's own,
// "* Outbound Message *", addressed to every relayed recipient and carrying the received lines
// as its attachment "RFC822 Encoded Message" (each line followed by one NUL byte). The outbound
// side later sends that text on. The copy is made over the gateway link's connection under a
// transient id of its own (30000 to 31899, taken in pairs with the attachment's id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mgp/mgp_conn.h"
#include "zp/zp_clock.h"

class CSMTPRly : public CMGServObject {
  public:
    // Announces the copy with its first recipient (the translated address). logLevel: the
    // session's level of its log module.
    CSMTPRly(uint64_t task, CMGConnObject* conn, const char* sender, const char* recipient, int32_t logLevel,
             const char* gatewayName);
    ~CSMTPRly() override;

    ZPErr AddRecipient(const char* address);
    // A line of the message (without its line end), or null at the end of the text.
    void Line(const char* text, size_t length);
    void Line(const char* text) { Line(text, text ? std::char_traits<char>::length(text) : 0); }
    // 0 announced (or closed), 1 the core server asked for the text, -1 it did not take the next
    // step within the watchdog's time.
    int32_t GetStatus();
    // Closes the copy on the core server unless the core server closed it (a copy given up).
    void CloseIfOpen();

    void HandleRequest(int cls, uint8_t* record) override;

    int16_t TransientId = 0;
    int16_t AttachmentId = 0;
    uint16_t RequestNumber = 0;
    uint16_t RecipientCount = 0;
    int32_t Status = 0;
    int32_t Confirmed = 0;
    int32_t Closing = 0;
    // The core server closed the copy (whether or not it confirmed it first).
    int32_t Closed = 0;

    // The watchdog, in ticks (7200: two minutes); tests shorten it.
    static void SetWatchdogTicks(uint64_t ticks);
    // The next pair of ids starts at next (30000 to 31898).
    static void ResetIds(int16_t next);

  private:
    void Log(int level, const char* format, ...) ZP_PRINTF(3, 4);
    void SendPiece(bool last);
    void Reply(int cls, uint16_t result);
    void StartWatchdog();

    uint64_t task_;
    int32_t logLevel_;
    std::string gateway_;
    ZPTimeout watchdog_{};
    uint8_t piece_[1046] = {0};
    size_t pieceLength_ = 0;
};
