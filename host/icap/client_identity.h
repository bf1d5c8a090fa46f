// Who the ICAP client says the HTTP client is: X-Client-IP and X-Client-Username,
// as Squid sends them (icap_send_client_ip, icap_send_client_username).
#pragma once

#include <string>

#include "host/common/header_fields.h"

// The address in X-Client-IP in its usual text form, or "" when the field is
// missing or holds no IPv4 or IPv6 address.
std::string ClientAddressFrom(const HeaderFields& fields);

// The user in X-Client-Username, or "" when it is missing, longer than 512
// bytes or holds anything but printable characters.
std::string ClientUserFrom(const HeaderFields& fields);
