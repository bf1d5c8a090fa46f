/*
 * Tells systemd that start-up is complete, leaving NOTIFY_SOCKET set for later calls.
 */
#include "host/common/service_ready.h"

#include <systemd/sd-daemon.h>

void NotifyServiceReady() { sd_notify(0, "READY=1"); }
