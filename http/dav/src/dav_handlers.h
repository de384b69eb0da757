// The method handlers of the room, one file each; DAVMethodStep's table names them.
#pragma once

#include <cstdint>

class CICHTTP;
struct MLItem;

void DoPROPFIND(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoOPTIONS(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoLOCK(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoUNLOCK(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoPUT(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoDELETE(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoMKCOL(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoCOPY(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoMOVE(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoPROPPATCH(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoACL(CICHTTP& session, int32_t event, int32_t result, MLItem* item);

class HTTPOperation;
// The OPTIONS operation of the room (it takes the place of the server's own).
HTTPOperation* DAVOptionsOperation();
