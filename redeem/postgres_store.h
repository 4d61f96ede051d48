// The PostgreSQL engine's rule for TLS, apart so that it can be tested
// without a server elsewhere.
#pragma once

// Whether a connection to host (a name, an address, or a socket directory;
// hostaddr, when not empty, the address used for it) leaves this machine
// unless both say otherwise: a socket directory, localhost, 127.0.0.0/8 and
// ::1 stay here; any other name or address needs TLS that verifies the
// server.
bool postgres_host_needs_tls(const char *host, const char *hostaddr);
