// The inbound server's replies: every line the session sends its client, by name. A text may hold
// printf conversions for what the reply carries (host names, addresses, codes); the session's
// Reply checks each call against its text. The texts are what clients and their logs know: change
// where a reply is chosen, never what it says.
#pragma once

namespace smtpreply {

// ---- greeting, refusals of the connection and its end ----
inline constexpr char kGreeting[] = "220 %s Rivorovovu ESMTP Mail Server v%s ready";
inline constexpr char kSubmissionGreeting[] = "220 %s Rivorovovu SMTP Submission Server v%s ready";
inline constexpr char kUnavailable[] = "421 %s Service temporarily unavailable (reason: %d); try back later";
inline constexpr char kStoreDown[] =
    "421 4.3.0 %s Service temporarily unavailable (reason: %d, the core server cannot be reached); try back later";
inline constexpr char kShuttingDown[] = "421 4.3.2 %s Service shutting down, closing connection";
inline constexpr char kClosing[] = "221 2.0.0 %s closing connection";
// Sent in place of the greeting to a client whose address the dispatcher refuses.
inline constexpr char kConnectionRefused[] = "421 4.7.0 Connection refused: ";

// ---- EHLO and HELO ----
inline constexpr char kHello[] = "250%c%s Hello %s (%s), pleased to meet you";
inline constexpr char kHelloUnnamed[] = "250%c%s Hello [%s], pleased to meet you";
inline constexpr char kExtPipelining[] = "250-PIPELINING";
inline constexpr char kExtAuthEquals[] = "250-AUTH=%s";
inline constexpr char kExtAuth[] = "250-AUTH %s";
inline constexpr char kExtStartTLS[] = "250-STARTTLS";
inline constexpr char kExtXMGP[] = "250-XMGP";
inline constexpr char kExtEnhancedCodes[] = "250-ENHANCEDSTATUSCODES";
inline constexpr char kExt8BitMIME[] = "250 8BITMIME";
inline constexpr char kAlreadySaid[] = "503 5.5.1 Already said %s";
inline constexpr char kSiteBlocked[] = "550 5.7.1 Sorry, your site is blocked from connecting to us";
inline constexpr char kListed[] = "550 5.7.1 %s";
inline constexpr char kNoReverseName[] = "550 5.7.0 Reverse DNS lookup failed";

// ---- the gates of the command table ----
inline constexpr char kUnknownCommand[] = "500 5.5.2 Command not recognized: %.900s";
inline constexpr char kNeedHelo[] = "503 5.5.1 Must send EHLO/HELO first";
inline constexpr char kNeedMailBeforeRcpt[] = "503 5.5.1 Must send MAIL FROM before RCPT TO";
inline constexpr char kNeedMailBeforeData[] = "503 5.5.1 Must send MAIL FROM before DATA";
inline constexpr char kNeedRcpt[] = "503 5.5.1 Must send at least one RCPT TO";
inline constexpr char kAlreadySentMail[] = "503 5.5.1 Already sent MAIL FROM";
inline constexpr char kAlreadySentRcpt[] = "503 5.5.1 Already sent recipients";
inline constexpr char kAlreadySent[] = "503 5.5.1 Already sent %.900s";
inline constexpr char kNotNow[] = "503 5.5.1 Command not allowed at this time";
inline constexpr char kNeedStartTLS[] = "523 5.7.10 Must issue a STARTTLS command first";
inline constexpr char kNeedAuth[] = "530 5.7.0 Must authenticate first";

// ---- the simple commands ----
inline constexpr char kNoop[] = "250 2.5.0 NOOP complete";
inline constexpr char kNoHelp[] = "500 5.5.1 HELP command not supported";
inline constexpr char kNotDone[] = "502 5.5.1 I don't do %.*s";
inline constexpr char kVrfyPostmaster[] = "250 2.1.5 Postmaster <postmaster@%s>";
inline constexpr char kVrfyCannot[] = "252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery";
inline constexpr char kReset[] = "250 2.5.0 Reset state";

// ---- STARTTLS ----
inline constexpr char kNoParameters[] = "501 5.5.4 Syntax error (no parameters allowed)";
inline constexpr char kTLSUnavailable[] = "454 5.5.0 TLS not available due to temporary reason";
inline constexpr char kTLSReady[] = "220 2.7.0 Ready to start TLS";

// ---- AUTH ----
inline constexpr char kAuthChallenge[] = "334 %s";
inline constexpr char kAuthUserPrompt[] = "334 VXNlcm5hbWU6";      // "Username:"
inline constexpr char kAuthPasswordPrompt[] = "334 UGFzc3dvcmQ6";  // "Password:"
inline constexpr char kAuthGoAhead[] = "334 ";
inline constexpr char kAuthOk[] = "235 2.7.0 Authentication successful";
inline constexpr char kAuthSyntax[] = "501 5.5.2 Syntax error";
inline constexpr char kAuthFailed[] = "535 5.7.8 Authentication failed";
inline constexpr char kAuthUnknownError[] = "%d %d.7.0 Unknown error";
inline constexpr char kAuthTemporary[] = "454 4.7.0 Temporary authentication failure";
inline constexpr char kAuthStruckOut[] = "421 4.7.0 Authentication failed; too many failed logins from %s, closing connection";
inline constexpr char kAuthTooMany[] = "421 4.7.0 Authentication failed; too many failed logins, closing connection";
inline constexpr char kAuthProbesStruckOut[] = "421 4.7.0 Too many failed logins from %s, closing connection";
inline constexpr char kAuthUnknownMechanism[] = "504 5.5.4 Unrecognized authentication type";

// ---- MAIL FROM ----
inline constexpr char kSyntax[] = "500 5.5.2 Syntax error";
inline constexpr char kBadSender[] = "501 5.1.7 Invalid sender address";
inline constexpr char kSenderTooLong[] = "501 5.1.0 Invalid sender address (too long)";
inline constexpr char kSenderBlocked[] = "550 5.7.1 Sorry, this address is blocked from mailing to us";
inline constexpr char kSenderOk[] = "250 2.1.0 %s... Sender ok";

// ---- RCPT TO ----
inline constexpr char kTooManyRecipients[] = "452 4.5.3 Too many recipients";
inline constexpr char kBadRecipientSyntax[] = "501 5.1.3 Invalid recipient address";
inline constexpr char kBadRecipient[] = "501 5.1.1 Invalid recipient address";
inline constexpr char kToMailerDaemon[] = "550 5.1.1 Can't send mail to Mailer-Daemon";
inline constexpr char kNoSuchAlias[] = "550 5.1.1 Invalid recipient address (no such address at this site)";
inline constexpr char kUnknownRecipient[] = "550 5.1.1 Unknown recipient address";
inline constexpr char kRelayRefused[] = "530 5.1.2 Relayed mail to %s not allowed";
inline constexpr char kRecipientTooLong[] = "501 5.1.0 Invalid recipient address (too long)";
inline constexpr char kRecipientNoResources[] = "452 4.1.0 Could not process recipient: insufficient resources";
inline constexpr char kRecipientOk[] = "250 2.1.5 %s... Recipient ok";

// ---- DATA, MGP and the end of the message ----
inline constexpr char kSendData[] = "354 Send your message, end with <CRLF>.<CRLF>";
inline constexpr char kSendFrames[] = "354 BEGIN";
inline constexpr char kBadFrame[] = "550 5.5.0 Nice try, Bucko.";
inline constexpr char kAccepted[] = "250 2.6.0 %08lX Message accepted, transient identifier was %d";
inline constexpr char kAcceptedNoNumber[] = "250 2.6.0 Message accepted, transient identifier was %d";
inline constexpr char kAcceptedDecoy[] = "250 2.6.0 Message accepted, transient identifier was %u";
inline constexpr char kDeliveryFailed[] = "552 5.2.0 Delivery failed.";
inline constexpr char kRefused[] = "552 5.7.0 Delivery failed.";
inline constexpr char kBlacklisted[] = "550 5.7.1 You're blacklisted, sorry";
inline constexpr char kStruckOut[] = "550 5.7.1 Strikeout: sorry!";
inline constexpr char kHeaderTooLong[] = "552 5.3.4 Message header too long";
inline constexpr char kNoResources[] = "452 4.5.0 Could not process message: insufficient resources";
// The mail rules' own refusal text: as the rule gave it, or with the enhanced code of its class.
inline constexpr char kRuleText[] = "%s";
inline constexpr char kRuleRefused[] = "550 5.7.1 %s";
inline constexpr char kRuleClassed[] = "%d %d.0.0 %s";

}  // namespace smtpreply
