// Readiness for a service manager (systemd's Type=notify): said once the filters are
// loaded and the listening socket is open. Nothing happens without NOTIFY_SOCKET.
#pragma once

void NotifyServiceReady();
