// The client side of one HTTP/2 connection to the push server: the handshake, one stream per
// push, and every frame the server may send while we wait (RFC 9113).
#include <algorithm>
#include <cstring>

#include "clients/apns_push.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

#define PushLog ModuleLogOf<kLogNotify>

constexpr ZPErr kNothingToRead = 7102;
// DATA bytes taken before a WINDOW_UPDATE gives the connection's window back.
constexpr uint64_t kWindowUpdateAt = 16384;
// Room to read into: one whole frame of the largest size we accept, and as much again.
constexpr size_t kInRoom = 2 * (kH2FrameHeaderSize + kH2DefaultMaxFrameSize);

uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void Dump(const char* title, const void* data, size_t n) {
    if (gLogModules[kLogNotify].level >= 9) LogHexDump(LogCurrentTask(), 9, &gLogModules[kLogNotify], title, data, n);
}

// The payload of a padded frame without its padding: false when the pad length does not fit.
bool StripPadding(const H2FrameHeader& h, const uint8_t** p, uint32_t* length) {
    if (!(h.flags & kH2FlagPadded)) return true;
    if (*length < 1) return false;
    const uint32_t pad = (*p)[0];
    if (pad >= *length) return false;
    *p += 1;
    *length -= 1 + pad;
    return true;
}

}  // namespace

H2Connection::H2Connection(H2Transport* transport, const H2Limits& limits)
    : fT(transport), fLimits(limits), fIn(kInRoom) {}

std::vector<uint32_t> H2Connection::TakeTableSizeUpdates() {
    std::vector<uint32_t> u;
    u.swap(fTableUpdates);
    return u;
}

ZPErr H2Connection::Fail(uint32_t code, const char* why) {
    fLastError = why;
    PushLog(4, "HTTP/2 connection error %u: %s", unsigned(code), why);
    if (!fGoAwaySent) {
        uint8_t goaway[8] = {0, 0, 0, 0, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
        fGoAwaySent = true;
        (void)SendFrame(kH2GoAway, 0, 0, goaway, sizeof goaway);
    }
    return kAPNSProtocol;
}

ZPErr H2Connection::SendFrame(uint8_t type, uint8_t flags, uint32_t streamId, const void* payload, size_t length) {
    std::vector<uint8_t>& out = fOut[fOutTurn];
    const size_t at = out.size();
    out.resize(at + kH2FrameHeaderSize + length);
    PutFrameHeader(out.data() + at, uint32_t(length), type, flags, streamId);
    if (length) std::memcpy(out.data() + at + kH2FrameHeaderSize, payload, length);
    return Flush();
}

// Writes what the current buffer holds, then turns to the other one.
ZPErr H2Connection::Flush() {
    std::vector<uint8_t>& out = fOut[fOutTurn];
    if (out.empty()) return 0;
    const ZPErr r = fT->Send(out.data(), out.size());
    PushLog(9, "Send: rc=%d", int(r));
    fOutTurn ^= 1;
    fOut[fOutTurn].clear();
    if (r) fLastError = "the send failed";
    return r;
}

// Reads and handles frames until done() holds. Without wait it returns 0 once nothing more has
// arrived; with it, it waits for the server as long as it sends something at least every
// answerMillis.
template <typename Done>
ZPErr H2Connection::Pump(Done&& done, bool wait) {
    ZPTimeout silence;
    ZPTimeoutInit(&silence);
    ZPTimeoutStartMillis(&silence, fLimits.answerMillis);
    for (;;) {
        while (fInEnd - fInStart >= kH2FrameHeaderSize) {
            size_t held = fInEnd - fInStart;
            H2FrameHeader h;
            const uint8_t* p = GetFrameHeader(fIn.data() + fInStart, &held, &h);
            // Checked before the payload is waited for: a frame that announces more than we
            // allow fails at once (we never raise SETTINGS_MAX_FRAME_SIZE above its default).
            if (h.length > kH2DefaultMaxFrameSize) {
                PushLog(9, "DecodeFrame: len=%u, type=%s, flags=%u, serverStreamId=%u", unsigned(h.length),
                        H2FrameTypeName(h.type), unsigned(h.flags), unsigned(h.streamId));
                return Fail(kH2FrameSizeError, "a frame larger than the frame size allowed");
            }
            if (held < h.length) break;
            fInStart += kH2FrameHeaderSize + h.length;
            if (ZPErr r = HandleFrame(h, p)) return r;
            if (done()) return 0;
        }
        if (done()) return 0;
        if (fInStart == fInEnd) fInStart = fInEnd = 0;
        if (fIn.size() - fInEnd < kH2FrameHeaderSize + kH2DefaultMaxFrameSize) {
            std::memmove(fIn.data(), fIn.data() + fInStart, fInEnd - fInStart);
            fInEnd -= fInStart;
            fInStart = 0;
        }
        size_t got = 0;
        const ZPErr r = fT->Receive(fIn.data() + fInEnd, fIn.size() - fInEnd, &got);
        if (r == 0 && got > 0) {
            fInEnd += got;
            ZPTimeoutStartMillis(&silence, fLimits.answerMillis);
            continue;
        }
        if (r != kNothingToRead && r != 0) {
            fLastError = "the connection ended";
            return r;
        }
        if (!wait) return 0;
        if (ZPTimeoutExpired(&silence)) {
            fLastError = "no answer in time";
            return kAPNSTimeout;
        }
        const uint64_t left = ZPTimeoutRemaining(&silence) / 1000 + 1;
        if (!fT->Wait(uint32_t(std::min<uint64_t>(left, 1000)))) {
            fLastError = "stopped";
            return kAPNSClosed;
        }
    }
}

ZPErr H2Connection::HandleFrame(const H2FrameHeader& h, const uint8_t* p) {
    const uint32_t sid = h.streamId & 0x7FFFFFFF;
    PushLog(9, "DecodeFrame: len=%u, type=%s, flags=%u, serverStreamId=%u", unsigned(h.length),
            H2FrameTypeName(h.type), unsigned(h.flags), unsigned(h.streamId));
    // A header block runs on in CONTINUATION frames of its stream, nothing between them.
    if (fBlock.active && h.type != kH2Continuation) return Fail(kH2ProtocolError, "a frame inside a header block");
    // The server's connection preface is a SETTINGS frame.
    if (!fGotSettings && !(h.type == kH2Settings && !(h.flags & kH2FlagAck)))
        return Fail(kH2ProtocolError, "the server's preface is not a SETTINGS frame");
    switch (h.type) {
        case kH2Data: return HandleData(h, p, sid);
        case kH2Headers:
        case kH2PushPromise:
        case kH2Continuation: return HandleHeaders(h, p, sid);
        case kH2Settings: return HandleSettings(h, p, sid);
        case kH2Priority:
        case kH2RstStream:
        case kH2Ping:
        case kH2GoAway:
        case kH2WindowUpdate: return HandleControl(h, p, sid);
        default:
            // Frames of unknown types are ignored (section 4.1).
            PushLog(9, "unexpected type %d", int(h.type));
            return 0;
    }
}

ZPErr H2Connection::HandleData(const H2FrameHeader& h, const uint8_t* p, uint32_t sid) {
    if (sid == 0) return Fail(kH2ProtocolError, "DATA on stream 0");
    uint32_t length = h.length;
    if (!StripPadding(h, &p, &length)) return Fail(kH2ProtocolError, "DATA padding longer than the frame");
    Dump("HTTP/2 DATA response", p, length);
    // The whole frame counts against our window; it goes back once enough has come.
    fRecvUnacked += h.length;
    if (fRecvUnacked >= kWindowUpdateAt) {
        const uint32_t n = uint32_t(fRecvUnacked);
        const uint8_t inc[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        fRecvUnacked = 0;
        if (ZPErr r = SendFrame(kH2WindowUpdate, 0, 0, inc, sizeof inc)) return r;
    }
    if (!fStream.open || sid != fStream.id || fStream.ended) return 0;
    // A body comes after its head (RFC 9113 section 8.1): without one there is no status.
    if (!fStream.headersSeen) return Fail(kH2ProtocolError, "DATA before the answer's head");
    APNSAnswer* a = fStream.answer;
    if (a && a->body.size() < fLimits.bodyKept)
        a->body.append(reinterpret_cast<const char*>(p), std::min<size_t>(length, fLimits.bodyKept - a->body.size()));
    if (h.flags & kH2FlagEndStream) fStream.ended = true;
    return 0;
}

ZPErr H2Connection::HandleHeaders(const H2FrameHeader& h, const uint8_t* p, uint32_t sid) {
    if (sid == 0) return Fail(kH2ProtocolError, "a header block on stream 0");
    uint32_t length = h.length;
    if (h.type == kH2Continuation) {
        if (!fBlock.active || sid != fBlock.streamId) return Fail(kH2ProtocolError, "CONTINUATION out of place");
    } else {
        if (!StripPadding(h, &p, &length)) return Fail(kH2ProtocolError, "padding longer than the frame");
        fBlock = Block{};
        fBlock.active = true;
        fBlock.streamId = sid;
        if (h.type == kH2Headers) {
            fBlock.endStream = (h.flags & kH2FlagEndStream) != 0;
            if (h.flags & kH2FlagPriority) {
                if (length < 5) return Fail(kH2ProtocolError, "HEADERS too short for its priority");
                p += 5;
                length -= 5;
            }
        } else {
            if (length < 4) return Fail(kH2ProtocolError, "PUSH_PROMISE too short");
            fBlock.promise = true;
            fBlock.promised = Load32(p) & 0x7FFFFFFF;
            p += 4;
            length -= 4;
        }
    }
    if (fBlock.bytes.size() + length > fLimits.headerBlock)
        return Fail(kH2EnhanceYourCalm, "a header block larger than we take");
    fBlock.bytes.append(reinterpret_cast<const char*>(p), length);
    return (h.flags & kH2FlagEndHeaders) ? FinishBlock() : 0;
}

// A whole header block: decoded whatever its stream, so that our copy of the server's table
// stays as the server's is.
ZPErr H2Connection::FinishBlock() {
    Block b = std::move(fBlock);
    fBlock = Block{};
    Dump(b.promise ? "HTTP/2 PUSH_PROMISE response" : "HTTP/2 HEADERS response", b.bytes.data(), b.bytes.size());
    H2HeaderList fields;
    if (!fDecoder.Decode(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size(), &fields))
        return Fail(kH2CompressionError, "a header block that does not decode");
    if (b.promise) {
        // We take no pushed responses.
        const uint8_t rst[4] = {0, 0, 0, uint8_t(kH2Cancel)};
        return SendFrame(kH2RstStream, 0, b.promised, rst, sizeof rst);
    }
    if (!fStream.open || b.streamId != fStream.id || fStream.ended) return 0;
    if (!fStream.headersSeen) {
        int status = 0;
        for (const auto& [name, value] : fields) {
            if (name == ":status" && value.size() == 3 && std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                status = std::stoi(value);
            else if (name == "apns-id" && fStream.answer)
                fStream.answer->apnsId = value.substr(0, 64);
        }
        if (status < 100 || status > 599) return Fail(kH2ProtocolError, "an answer without a valid status");
        // 1xx heads come before the answer's own, and never end the stream.
        if (status < 200 && b.endStream) return Fail(kH2ProtocolError, "an interim answer that ends its stream");
        if (status >= 200) {
            fStream.headersSeen = true;
            if (fStream.answer) fStream.answer->status = status;
            PushLog(8, "Push status: %d on stream %u", status, unsigned(b.streamId));
        }
    }
    if (b.endStream) fStream.ended = true;
    return 0;
}

ZPErr H2Connection::HandleSettings(const H2FrameHeader& h, const uint8_t* p, uint32_t sid) {
    if (sid != 0) return Fail(kH2ProtocolError, "SETTINGS on a stream");
    if (h.flags & kH2FlagAck) {
        if (h.length != 0) return Fail(kH2FrameSizeError, "a SETTINGS acknowledgement with a payload");
        PushLog(9, "received SETTINGS ACK from server");
        fGotAck = true;
        return 0;
    }
    if (h.length % 6) return Fail(kH2FrameSizeError, "SETTINGS of a length that is no multiple of 6");
    Dump("Server settings", p, h.length);
    if (++fControlFrames > fLimits.controlFrames) return Fail(kH2EnhanceYourCalm, "too many SETTINGS and PINGs");
    for (uint32_t i = 0; i < h.length; i += 6) {
        const uint16_t id = uint16_t(p[i] << 8 | p[i + 1]);
        const uint32_t v = Load32(p + i + 2);
        switch (id) {
            case kH2SettingHeaderTableSize: {
                // Our encoder indexes into the server's table: a new bound is signalled at the
                // start of the next block, the least one first when it shrank on the way.
                const uint32_t size = std::min<uint32_t>(v, 4096);
                if (size != fEncoderTable) {
                    // RFC 7541 section 4.2: the least bound since the last block, then the last one.
                    const uint32_t least = fTableUpdates.empty() ? size : std::min(fTableUpdates.front(), size);
                    fTableUpdates.assign(1, least);
                    if (least != size) fTableUpdates.push_back(size);
                    fEncoderTable = size;
                }
                break;
            }
            case kH2SettingEnablePush:
                if (v > 1) return Fail(kH2ProtocolError, "SETTINGS_ENABLE_PUSH above 1");
                break;
            case kH2SettingInitialWindowSize:
                if (v > kH2LargestWindow) return Fail(kH2FlowControlError, "an initial window above 2^31-1");
                if (fStream.open) {
                    fStream.window += int64_t(v) - fPeerInitialWindow;
                    if (fStream.window > kH2LargestWindow) return Fail(kH2FlowControlError, "a stream window above 2^31-1");
                }
                fPeerInitialWindow = v;
                break;
            case kH2SettingMaxFrameSize:
                if (v < kH2DefaultMaxFrameSize || v > kH2LargestMaxFrameSize)
                    return Fail(kH2ProtocolError, "SETTINGS_MAX_FRAME_SIZE out of bounds");
                fPeerMaxFrame = v;
                break;
            default: break;  // the others do not bind a client that sends one stream at a time
        }
    }
    fGotSettings = true;
    fSettingsAcks++;
    PushLog(9, "Sending server settings ACK");
    return SendFrame(kH2Settings, kH2FlagAck, 0, nullptr, 0);
}

ZPErr H2Connection::HandleControl(const H2FrameHeader& h, const uint8_t* p, uint32_t sid) {
    switch (h.type) {
        case kH2Priority:
            if (sid == 0) return Fail(kH2ProtocolError, "PRIORITY on stream 0");
            return 0;
        case kH2RstStream:
            if (h.length != 4) return Fail(kH2FrameSizeError, "RST_STREAM of a length other than 4");
            if (sid == 0) return Fail(kH2ProtocolError, "RST_STREAM on stream 0");
            Dump("HTTP/2 RST_STREAM response", p, h.length);
            if (fStream.open && sid == fStream.id) {
                fStream.reset = true;
                fLastError = "the server reset the stream (error " + std::to_string(Load32(p)) + ")";
            }
            return 0;
        case kH2Ping:
            if (sid != 0) return Fail(kH2ProtocolError, "PING on a stream");
            if (h.length != 8) return Fail(kH2FrameSizeError, "PING of a length other than 8");
            if (h.flags & kH2FlagAck) return 0;
            if (++fControlFrames > fLimits.controlFrames) return Fail(kH2EnhanceYourCalm, "too many SETTINGS and PINGs");
            fPings++;
            return SendFrame(kH2Ping, kH2FlagAck, 0, p, 8);
        case kH2GoAway: {
            if (sid != 0) return Fail(kH2ProtocolError, "GOAWAY on a stream");
            if (h.length < 8) return Fail(kH2FrameSizeError, "GOAWAY shorter than 8 bytes");
            Dump("HTTP/2 GOAWAY response", p, h.length);
            const uint32_t last = Load32(p) & 0x7FFFFFFF, code = Load32(p + 4);
            fGoAwayReceived = true;
            fGoAwayLast = std::min(fGoAwayLast, last);
            fLastError = "GOAWAY (error " + std::to_string(code) + ", last stream " + std::to_string(last) + ")";
            PushLog(4, "The push server goes away: error %u, last stream %u, \"%s\"", unsigned(code), unsigned(last),
                    LogEscapeText(std::string_view(reinterpret_cast<const char*>(p + 8), h.length - 8), 200).c_str());
            return 0;
        }
        default: {  // WINDOW_UPDATE
            if (h.length != 4) return Fail(kH2FrameSizeError, "WINDOW_UPDATE of a length other than 4");
            const uint32_t inc = Load32(p) & 0x7FFFFFFF;
            if (sid == 0) {
                if (inc == 0) return Fail(kH2ProtocolError, "a window increment of 0");
                fConnWindow += inc;
                if (fConnWindow > kH2LargestWindow) return Fail(kH2FlowControlError, "a window above 2^31-1");
            } else if (fStream.open && sid == fStream.id && !fStream.reset) {
                fStream.window += inc;
                if (inc == 0 || fStream.window > kH2LargestWindow) {
                    // A stream error: the push's stream ends, the connection stays.
                    const uint32_t code = inc == 0 ? kH2ProtocolError : kH2FlowControlError;
                    const uint8_t rst[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
                    fStream.reset = true;
                    fLastError = "a bad window update on the stream";
                    return SendFrame(kH2RstStream, 0, sid, rst, sizeof rst);
                }
            }
            return 0;
        }
    }
}

ZPErr H2Connection::Prepare() {
    PushLog(9, "StreamId == 0");
    std::vector<uint8_t>& out = fOut[fOutTurn];
    out.assign(kH2Preface.begin(), kH2Preface.end());
    out.resize(kH2Preface.size() + kH2FrameHeaderSize);
    PutFrameHeader(out.data() + kH2Preface.size(), 0, kH2Settings, 0, 0);
    PushLog(9, "Sending preface + SETTINGS: nB2W %d", int(out.size()));
    if (ZPErr r = Flush()) return r;
    ZPErr r = Pump([this] { return (fGotSettings && fGotAck) || fGoAwayReceived; }, true);
    if (r) return r;
    if (fGoAwayReceived) return kAPNSGoAway;
    PushLog(9, "connection handshake done");
    return 0;
}

// DATA frames within the windows and the frame size; *sent counts the payload bytes gone. Waits
// for window updates while the stream is open and nothing ended it.
ZPErr H2Connection::SendDataFrames(const uint8_t* payload, size_t length, size_t* sent) {
    while (*sent < length) {
        const int64_t room = std::min<int64_t>({fConnWindow, fStream.window, int64_t(fPeerMaxFrame)});
        if (room <= 0) {
            if (ZPErr r = Flush()) return r;
            ZPErr r = Pump([this] {
                return fStream.reset || fStream.ended || (fConnWindow > 0 && fStream.window > 0) ||
                       (fGoAwayReceived && fStream.id > fGoAwayLast);
            }, true);
            if (r) return r;
            if (fStream.reset || fStream.ended || (fGoAwayReceived && fStream.id > fGoAwayLast)) return 0;
            continue;
        }
        const size_t n = size_t(std::min<int64_t>(room, int64_t(length - *sent)));
        const bool last = *sent + n == length;
        std::vector<uint8_t>& out = fOut[fOutTurn];
        const size_t at = out.size();
        out.resize(at + kH2FrameHeaderSize + n);
        PutFrameHeader(out.data() + at, uint32_t(n), kH2Data, last ? kH2FlagEndStream : 0, fStream.id);
        std::memcpy(out.data() + at + kH2FrameHeaderSize, payload + *sent, n);
        PushLog(9, "sending DATA: len=%d", int(n + kH2FrameHeaderSize));
        fConnWindow -= int64_t(n);
        fStream.window -= int64_t(n);
        *sent += n;
    }
    return Flush();
}

ZPErr H2Connection::Request(uint32_t streamId, const std::string& headerBlock, const uint8_t* payload,
                            size_t length, APNSAnswer* answer) {
    *answer = APNSAnswer{};
    fStream = Stream{};
    fStream.id = streamId;
    fStream.open = true;
    fStream.window = fPeerInitialWindow;
    fStream.answer = answer;
    fControlFrames = 0;
    struct Close {
        Stream* s;
        ~Close() {
            s->open = false;
            s->answer = nullptr;
        }
    } close{&fStream};
    if (headerBlock.size() > fPeerMaxFrame) {
        fLastError = "a header block larger than a frame";
        return kAPNSBadArgument;
    }
    PushLog(9, "sending HEADERS");
    std::vector<uint8_t>& out = fOut[fOutTurn];
    out.resize(kH2FrameHeaderSize + headerBlock.size());
    PutFrameHeader(out.data(), 0, kH2Headers, kH2FlagEndHeaders, streamId);
    std::memcpy(out.data() + kH2FrameHeaderSize, headerBlock.data(), headerBlock.size());
    PutFrameLength(out.data(), uint32_t(headerBlock.size()));
    PushLog(9, "sending headers: len=%d", int(out.size()));
    Dump("HTTP/2 HEADERS", out.data(), out.size());
    // HEADERS and as much DATA as the windows allow go out in one write.
    size_t sent = 0;
    if (ZPErr r = SendDataFrames(payload, length, &sent)) return r;
    if (sent < length && !fStream.ended && !fStream.reset) {
        // The server went away before it took the body: the push was not made.
        return kAPNSGoAway;
    }
    if (sent < length && fStream.ended) {
        // Answered before the body was all sent (and so never processed whole): the rest is
        // cancelled, the answer stands.
        const uint8_t rst[4] = {0, 0, 0, uint8_t(kH2Cancel)};
        if (ZPErr r = SendFrame(kH2RstStream, 0, streamId, rst, sizeof rst)) return r;
    }
    PushLog(9, "receiving response");
    ZPErr r = Pump([this] {
        return fStream.ended || fStream.reset || (fGoAwayReceived && fStream.id > fGoAwayLast);
    }, true);
    if (r) return r;
    if (fStream.reset) return kAPNSStreamReset;
    if (!fStream.ended) return kAPNSGoAway;
    return 0;
}

ZPErr H2Connection::ServeIdle() {
    fControlFrames = 0;
    return Pump([] { return false; }, false);
}

ZPErr DecodeFrame(H2Connection* c, const uint8_t* token, size_t tokenLength, const char* payload,
                  size_t payloadLength, uint32_t* nextStreamId, std::string_view host, std::string_view topic,
                  APNSAnswer* answer) {
    if (!c || !token || tokenLength != kAPNSTokenLength || !payload || payloadLength == 0 || !nextStreamId || !answer)
        return kAPNSBadArgument;
    if (*nextStreamId == 0) {
        if (ZPErr r = c->Prepare()) return r;
        *nextStreamId = 1;
    }
    // Client streams are odd and below 2^31: one past them needs a new connection.
    if (*nextStreamId > 0x7FFFFFFF || c->GoingAway()) return kAPNSGoAway;
    const std::string block = BuildAPNSHeaderBlock(token, host, topic, c->TakeTableSizeUpdates());
    const uint32_t stream = *nextStreamId;
    *nextStreamId += 2;
    return c->Request(stream, block, reinterpret_cast<const uint8_t*>(payload), payloadLength, answer);
}
