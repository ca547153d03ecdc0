// Whether a dial-up connection is up: the gate a fetch passes in dial-up mode.
#pragma once

#include "platform/raslinks.h"

namespace adjust {

// The answer of GetDialupState. Callers only compare it with
// kDialupConnected; the other values tell what was seen:
//   -1     the connections could not be listed, or a state could not be read
//    0     no dial-up connection
//    2..8  RASCS_ConnectDevice, RASCS_PortOpened, RASCS_DeviceConnected,
//          RASCS_Authenticate, RASCS_Authenticated, RASCS_Connected,
//          RASCS_Disconnected, in this order
//   other  the connection's raw state, unchanged
// The raw states 7 and 8 pass through as themselves, so a connection in
// RASCS_AuthRetry (7) reads as connected.
inline constexpr int kDialupConnected = 7;

// The state of the dial-up connections `api` knows. With one connection, the
// code of its state. With several, kDialupConnected when any of them is
// connected, else the code of the first (oldest).
int GetDialupState(RasService& api);

// The same for the kernel's PPP links.
int GetDialupState();

// The raw state of one connection, or -1 when it cannot be read.
int GetRasConnState(RasService& api, HRASCONN handle);

}  // namespace adjust
