// The pool's table of live connections, shared by the connection object and the pool.
#pragma once

class CICMGConnObject;

namespace inetcli::pool {
void Enter(CICMGConnObject* conn);
void Leave(CICMGConnObject* conn);
// A spare that no login took closed at its time: fewer are kept from now on.
void SpareUntaken();
}  // namespace inetcli::pool
