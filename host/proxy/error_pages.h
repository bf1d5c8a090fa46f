// The host's own responses: error pages with the reason in the page.
#pragma once

#include <string>
#include <string_view>

#include "host/common/reason_phrase.h"

// A complete response that closes the connection: status line, Content-Type,
// Content-Length, "Connection: close" and a small HTML page naming the reason.
std::string BuildErrorPage(unsigned uStatus, std::string_view detail);
