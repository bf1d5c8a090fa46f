// The pages the filter writes itself: template loading and filling, the status line
// and its reason phrase, the maintenance pages.
#include "filter/request/client_pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "filter/core/settings.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/test_clamd.h"

namespace {

// Runs one fill and returns the page as a string. A null page becomes "<null>", so a failed fill
// shows up as a mismatch instead of a crash. The copy goes by dwLength and not by a terminator,
// which checks the reported length as well.
std::string Fill(const std::string& templateText, const char* url, const char* virus = "V",
                 const char* host = "proxy.test", const char* ip = "10.0.0.1") {
  ClientPage page = PrepareBufferForClient(templateText, url, virus, host, ip);
  if (!page) return "<null>";
  return std::string(page.pBuffer.get(), page.dwLength);
}

TEST(PrepareBufferForClientTest, ReplacesEveryVariableInOrder) {
  struct Case {
    std::string templateText;
    const char* url;
    std::string page;
  } cases[] = {
      {"$(Url) and $(Url)", "http://a/", "http://a/ and http://a/"},
      {"[$(Url)|$(InfectionName)|$(HostName)|$(HostIp)]", "u", "[u|V|proxy.test|10.0.0.1]"},
      // A value holding its own placeholder is not searched again...
      {"$(Url)!", "http://a/$(Url)", "http://a/$(Url)!"},
      // ...but one holding a later placeholder gets it replaced.
      {"$(Url)", "http://a/?x=$(HostIp)", "http://a/?x=10.0.0.1"},
      // Other letter cases are no placeholders.
      {"$(URL) $(url)", "u", "$(URL) $(url)"},
      {"", "u", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Fill(c.templateText, c.url), c.page) << c.templateText;
}

TEST(PrepareBufferForClientTest, EscapesValuesForHtml) {
  // Only the inserted value is escaped; the template's own tags and quotes stay as they are. Each
  // character is escaped once: the quote becomes &quot; and not &amp;quot;, while the trailing &
  // becomes &amp;.
  EXPECT_EQ(Fill("<a href=\"$(Url)\">$(Url)</a>", "http://x/\"><script>alert('1')</script>&"),
            "<a href=\"http://x/&quot;&gt;&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;\">"
            "http://x/&quot;&gt;&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;</a>");
  EXPECT_EQ(Fill("$(InfectionName)", "u", "<b>Eicar</b>"), "&lt;b&gt;Eicar&lt;/b&gt;");
}

// 100 and 505 are found while 99 and 506, just outside them, are not; 250 falls in a gap between
// known codes. Unknown codes yield a fixed text, never null, so the status line can be built for
// any number.
TEST(GetReasonPhraseTest, LooksUpTheTable) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {{100, "Continue"},
               {200, "OK"},
               {206, "Partial Content"},
               {302, "Moved Temporarily"},
               {403, "Forbidden"},
               {407, "Proxy Authentication Required"},
               {415, "Unsupported Media Type"},
               {505, "HTTP Version Not Supported"},
               {250, "No Reason"},
               {99, "No Reason"},
               {506, "No Reason"},
               {0, "No Reason"}};
  for (const Case& c : cases) EXPECT_STREQ(GetReasonPhrase(c.code), c.text) << c.code;
}

TEST(SendPageTest, WritesStatusLineHeaderAndBodyInOneWrite) {
  DebugOutputCapture output;
  // The status line and the header take 24 bytes each for the 8100-byte body, so that page is 8148
  // bytes, just below 8192; the last size is far above it.
  for (size_t bodySize : {size_t{100}, size_t{8100}, size_t{50000}}) {
    // A new host for each size, so Written() holds a single page.
    FakeHost host;
    std::string body(bodySize, 'b');
    std::string header = "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n";
    uint32_t headerLength = static_cast<uint32_t>(header.size());
    uint32_t bodyLength = static_cast<uint32_t>(body.size());
    EXPECT_TRUE(SendPageToClientOnlyWriteClient(host.Context(), 403, header.c_str(), &headerLength,
                                                body.data(), &bodyLength));
    // Pages of more than 8192 bytes go out whole too.
    EXPECT_EQ(host.Written(), "HTTP/1.0 403 Forbidden\r\n" + header + body) << bodySize;
  }
  FakeHost host;
  // A refused write has to come back as false and leave a log line.
  host.FailWriteClient(true);
  uint32_t headerLength = 2, bodyLength = 1;
  EXPECT_FALSE(SendPageToClientOnlyWriteClient(host.Context(), 200, "\r\n", &headerLength, "x",
                                               &bodyLength));
  EXPECT_TRUE(output.Contains("SendPageToClientOnlyWriteClient: error WriteClient "));
}

TEST(MaintenancePageTest, LinesJoinedWithCrLf) {
  const std::string page = ReloadConfigPageText();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(page.rfind("<html><head><title>Reload config succeeded</title>\r\n\r\n<meta name=", 0),
            0u);
  EXPECT_NE(page.find("\r\n\r\n<h2>Torvane Reload config</h2>\r\n\r\n"), std::string::npos);
  EXPECT_NE(page.find("<p>This indicates that the config are reloaded.</p>"), std::string::npos);
  // 18 is the length of the expected ending: 4 bytes of line ends plus 7 for each closing tag. No
  // line end may follow the last line.
  EXPECT_EQ(page.substr(page.size() - 18), "\r\n\r\n</body></html>");
  const std::string other = NewLogfilePageText();
  EXPECT_NE(other.find("<h2>Torvane Create new logfile</h2>"), std::string::npos);
  EXPECT_NE(other.find("<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; "
                       "charset=iso-8859-1\">\r\n<META Http-Equiv=\"Cache-Control\""),
            std::string::npos);
  // 18 lines: 17 line ends.
  size_t lineEnds = 0;
  // The search resumes 2 bytes on, past the pair just found, so the empty line in "\r\n\r\n"
  // counts as a line end of its own.
  for (size_t at = other.find("\r\n"); at != std::string::npos; at = other.find("\r\n", at + 2)) {
    lineEnds++;
  }
  EXPECT_EQ(lineEnds, 17u);
}

class TemplateLoadTest : public ::testing::Test {
 protected:
  // Changes a copy of the current settings and publishes it before loading, because
  // LoadAccessDeniedTemplate takes no argument and finds the path in the published settings. The
  // result lands in the global AccessDeniedTemplate, which outlives a single test.
  void Load(const std::string& path) {
    auto settings = std::make_shared<Settings>(*CurrentSettings());
    settings->Debug = true;
    settings->AccessForbiddenPageTemplateFilename = path;
    PublishSettings(settings);
    LoadAccessDeniedTemplate();
  }
  TempDir dir_;
  DebugOutputCapture output_;
};

// 511 letters put the CR at index 511, the last byte of the first 512-byte piece, and the LF at
// the start of the next. Converting each piece on its own would miss that pair.
TEST_F(TemplateLoadTest, ReadsCrLfAsLfAcrossReadChunks) {
  // A CR LF that straddles the 512-byte pieces of the read.
  std::string text = std::string(511, 'a') + "\r\n" + std::string(600, 'b') + "\r\n$(Url)\r\n";
  WriteWholeFile(dir_.File("t.html"), text);
  Load(dir_.File("t.html"));
  EXPECT_EQ(AccessDeniedTemplate,
            std::string(511, 'a') + "\n" + std::string(600, 'b') + "\n$(Url)\n");
  EXPECT_TRUE(output_.Contains("GetFilterVersion: ret_value: 1, strlen(buffer): 512"));
  // Loading again replaces what was loaded.
  Load(dir_.File("t.html"));
  // The terms are the two runs of letters, their line ends, and 7 for "$(Url)" with its LF: 1120
  // in all. Appending to the earlier load would give 2240.
  EXPECT_EQ(AccessDeniedTemplate.size(), 511u + 1 + 600 + 1 + 7);
}

TEST_F(TemplateLoadTest, MissingOrLinkedTemplateStaysEmpty) {
  Load(dir_.File("missing.html"));
  EXPECT_TRUE(AccessDeniedTemplate.empty());
  EXPECT_TRUE(output_.Contains("GetFilterVersion: error loading template file"));
  WriteWholeFile(dir_.File("real.html"), "page");
  // Must succeed: without the link the next load would only repeat the missing-file case and pass
  // for the wrong reason.
  ASSERT_EQ(symlink(dir_.File("real.html").c_str(), dir_.File("link.html").c_str()), 0);
  Load(dir_.File("link.html"));
  EXPECT_TRUE(AccessDeniedTemplate.empty());
}

TEST_F(TemplateLoadTest, ShippedTemplateHoldsTheFourVariables) {
  Load(ProjectSourceDir() + "/data/access-denied.html");
  // Placeholders match by exact letter case, so a variant such as $(URL) in the shipped page would
  // reach the client unreplaced.
  for (const char* variable : {"$(Url)", "$(InfectionName)", "$(HostName)", "$(HostIp)"}) {
    EXPECT_NE(AccessDeniedTemplate.find(variable), std::string::npos) << variable;
  }
}

}  // namespace
