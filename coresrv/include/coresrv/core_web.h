// What the web server's logins share across the connections of one server: login tickets (each
// good for one login, for a lifetime the test control sets) and the last monitor packets of the
// gateway accounts (the web server's access log), kept so that tests can read them back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CoreWebState {
public:
    using Clock = std::chrono::steady_clock;

    // A new ticket for the user, good for one login within the lifetime.
    // issuer: the connection that asked for the ticket (0: the control socket); its tickets die
    // with its login (RevokeTickets).
    void AddTicket(const std::string& ticket, const std::string& user, uint64_t issuer = 0);
    // Every unused ticket the connection issuer asked for is spent: a login that ended (a
    // logout, a dropped connection) leaves no ticket behind that would log its user in again.
    // The count of tickets revoked.
    int RevokeTickets(uint64_t issuer);
    enum class TicketCheck { kGood, kUnknown, kUsed, kExpired };
    // Cashes a ticket in: kGood (and its user) the first time within its lifetime; a second use
    // is kUsed, one past its lifetime kExpired (and it is gone).
    TicketCheck TakeTicket(const std::string& ticket, std::string* user);
    // Every ticket handed out so far is expired; the count of those still unused.
    int ExpireTickets();
    void SetTicketSeconds(int seconds);
    int TicketSeconds() const;
    static const char* CheckText(TicketCheck c);

    // The monitor packets, the last kMonitorLogSize of them, as the text lines MonitorText makes.
    static constexpr size_t kMonitorLogSize = 1000;
    void AddPacket(const std::string& user, const std::string& packet);
    std::vector<std::string> LastPackets(size_t n) const;
    int64_t PacketsKept() const;
    // One monitor packet as a line: an access-log record (data type 3000, the text after the
    // word 107) as its text, anything else as its data type and bytes in hexadecimal; always
    // prefixed with the account that sent it. Control bytes and backslashes escaped.
    static std::string MonitorText(const std::string& user, const std::string& packet);

private:
    struct Ticket {
        std::string user;
        Clock::time_point expires;
        bool used = false;
        uint64_t issuer = 0;
    };
    mutable std::mutex fLock;
    std::map<std::string, Ticket> fTickets;
    int fTicketSeconds = 300;
    std::deque<std::string> fPackets;
    int64_t fPacketCount = 0;
};
