// How the station readies OpenSSL before its first use.
#pragma once

namespace pn::station::platform {

// Runs OpenSSL's one-time configuration step before anything else in the process can. On
// Windows it reads no configuration file: OpenSSL's built-in folder is a path of the build
// machine, which on a station PC any user may be able to create, so a file there could load a
// provider into the station or change its algorithms. Elsewhere the system's configuration (an
// administrator's own, with the system's crypto policy) is left for OpenSSL to load as usual.
// The step runs once per process; later calls, libcurl's global init among them, change nothing.
// Called by create_app before any thread starts and by the HTTP client before libcurl's global
// init. There is no failure to report: where OpenSSL's initialisation fails, every later use of
// OpenSSL fails as well and reads no configuration either.
void init_openssl();

}  // namespace pn::station::platform
