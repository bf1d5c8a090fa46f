// The host's own responses: error pages with the reason in the page, and the
// reason phrases of the status codes the host sends.
#pragma once

#include <string>
#include <string_view>

const char* ReasonPhrase(unsigned uStatus);

// A complete response that closes the connection: status line, Content-Type,
// Content-Length, "Connection: close" and a small HTML page naming the reason.
std::string BuildErrorPage(unsigned uStatus, std::string_view detail);
