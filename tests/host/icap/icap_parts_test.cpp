// The smaller parts of icapd: the choice between 204 and the adapted message, the
// ISTag from the signature database, the client's identity, the answers' framing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/common/chunk_framing.h"
#include "host/common/http_date.h"
#include "host/icap/client_identity.h"
#include "host/icap/icap_options.h"
#include "host/icap/icap_response.h"
#include "host/icap/output_tracker.h"
#include "host/icap/signature_tag.h"
#include "tests/support/test_files.h"

namespace {

// The tracker is told the bytes given to the filter and the bytes the filter let out, and compares
// the two streams. Output counts as unchanged only when everything given has come out again, byte
// for byte.
TEST(OutputTrackerTest, TellsUnchangedOutputFromChanged) {
  OutputTracker tracker;
  tracker.Reset(true);
  tracker.AddGiven("HTTP/1.1 200 OK\r\n\r\nabc");
  EXPECT_FALSE(tracker.AllOutUnchanged());  // held: nothing out yet
  EXPECT_FALSE(tracker.Changed());
  tracker.AddGiven("def");
  // Four of the six body bytes given are still held here, so not all is out, though nothing
  // differs so far.
  tracker.AddOutput("HTTP/1.1 200 OK\r\n\r\nab");
  EXPECT_FALSE(tracker.AllOutUnchanged());
  // This piece runs across the border between "abc" and "def": the comparison goes by position in
  // the stream, not by the pieces as they came.
  tracker.AddOutput("cdef");
  EXPECT_TRUE(tracker.AllOutUnchanged());
  EXPECT_EQ(tracker.Output(), "HTTP/1.1 200 OK\r\n\r\nabcdef");

  // The same length with one byte changed is changed, and stays so.
  tracker.Reset(true);
  tracker.AddGiven("HTTP/1.1 200 OK\r\n\r\nabc");
  // Equal lengths are not enough; the only difference is the last byte.
  tracker.AddOutput("HTTP/1.1 200 OK\r\n\r\nabX");
  EXPECT_TRUE(tracker.Changed());
  EXPECT_FALSE(tracker.AllOutUnchanged());
  tracker.AddGiven("d");
  // Equal bytes after a difference do not make the output unchanged again. The output stays
  // complete, with the bytes that matched before the difference as well as those after it.
  tracker.AddOutput("d");
  EXPECT_EQ(tracker.Output(), "HTTP/1.1 200 OK\r\n\r\nabXd");

  // More out than was given.
  tracker.Reset(true);
  tracker.AddGiven("abc");
  // The first three bytes match; the fourth has no given byte to be compared with, so it alone
  // makes the output changed.
  tracker.AddOutput("abcd");
  EXPECT_TRUE(tracker.Changed());
  EXPECT_EQ(tracker.Output(), "abcd");

  // A page of the filter's own while the response is held.
  tracker.Reset(true);
  tracker.AddGiven("HTTP/1.1 200 OK\r\n\r\nMZ...");
  // The output differs within the status line, from "HTTP/1.1" to "HTTP/1.0", and has to be
  // exactly the page, with none of the held response in it.
  tracker.AddOutput("HTTP/1.0 403 Forbidden\r\n\r\npage");
  EXPECT_TRUE(tracker.Changed());
  EXPECT_EQ(tracker.Output(), "HTTP/1.0 403 Forbidden\r\n\r\npage");

  // Given other bytes than the client sent: never unchanged.
  tracker.Reset(false);
  tracker.AddGiven("abc");
  tracker.AddOutput("abc");
  // The bytes are the same as those given, but the Reset above rules out an unchanged result from
  // the start.
  EXPECT_TRUE(tracker.Changed());
  EXPECT_EQ(tracker.Output(), "abc");
}

TEST(OutputTrackerTest, GivesUpComparingBeyondItsLimit) {
  OutputTracker tracker;
  tracker.Reset(true);
  const std::string piece(1024 * 1024, 'x');
  // The loop below gives 64 pieces of 1 MiB while only "he" has come out, so the bytes waiting to
  // be compared grow past the limit.
  tracker.AddGiven("head");
  tracker.AddOutput("he");
  for (int i = 0; i < 64; ++i) tracker.AddGiven(piece);
  // The bytes let through so far stay the output; the rest counts as changed.
  EXPECT_TRUE(tracker.Changed());
  EXPECT_EQ(tracker.Output(), "he");
  // The waiting bytes are dropped once the comparison is given up, so a filter that holds a large
  // body does not make the tracker keep a second copy of it.
  EXPECT_LT(tracker.HeldBytes(), 1024u);
  // Output goes on being collected after that and joins the two bytes from before.
  tracker.AddOutput("ad");
  EXPECT_EQ(tracker.Output(), "head");
}

// A database part's header as ClamAV writes it: one line, padded to 512 bytes in
// .cvd and .cld files.
std::string Header(int version, bool bPadded) {
  // Colons separate the fields, so the time is written 10-00; the version is the third field,
  // after the mark and the time.
  std::string line = "ClamAV-VDB:21 Dec 2026 10-00 +0000:" + std::to_string(version) +
                     ":1234:90:0123456789abcdef0123456789abcdef:X:builder:1700000000";
  // The 64 bytes after the padding stand for the contents that follow a header. The line must stay
  // shorter than 512 bytes, as the subtraction is unsigned and would wrap round.
  if (bPadded) return line + std::string(512 - line.size(), ' ') + std::string(64, '\x1f');
  return line + "\n";
}

// Each file gets a version of its own and the earlier ones stay in place, so the number read tells
// which file was chosen.
TEST(SignatureTagTest, ReadsTheVersionsTheEngineReads) {
  TempDir dir;
  std::string db = dir.File("db");
  std::filesystem::create_directories(db + "/main.inc");
  std::filesystem::create_directories(db + "/daily.inc");
  // The folders exist but hold no info file yet, which gives version 0 and not an error.
  EXPECT_EQ(ReadDatabaseVersion(db, "main"), 0);  // none yet

  WriteWholeFile(db + "/main.inc/main.info", Header(62, false));
  WriteWholeFile(db + "/daily.inc/daily.info", Header(27000, false));
  EXPECT_EQ(ReadDatabaseVersion(db, "main"), 62);
  EXPECT_EQ(ReadDatabaseVersion(db, "daily"), 27000);
  // A .cvd is taken before the .inc folder, a .cld before both.
  WriteWholeFile(db + "/daily.cvd", Header(27001, true));
  EXPECT_EQ(ReadDatabaseVersion(db, "daily"), 27001);
  WriteWholeFile(db + "/daily.cld", Header(27002, true));
  EXPECT_EQ(ReadDatabaseVersion(db, "daily"), 27002);

  // No version, one that is no number, a wrong mark, a negative version and an empty file all give
  // 0. The .cvd with 27001 is still there, so a bad .cld is not passed over in favour of the next
  // file.
  for (const std::string& bad :
       {std::string("ClamAV-VDB:x\n"), std::string("ClamAV-VDB:time:v1:3\n"),
        std::string("NotClamAV:time:5:3\n"), std::string("ClamAV-VDB:time:-4:3\n"),
        std::string()}) {
    WriteWholeFile(db + "/daily.cld", bad);
    EXPECT_EQ(ReadDatabaseVersion(db, "daily"), 0) << bad;
  }
  EXPECT_EQ(IsTagFor(62, 27002), "TV-62-27002");

  // Made while daily.cld is still the empty file of the last case. That Current() gives 27001
  // after its removal shows that the version is not fixed when the tag is made.
  SignatureTag tag(db);
  std::filesystem::remove(db + "/daily.cld");
  EXPECT_EQ(tag.Current(), "TV-62-27001");
  EXPECT_LE(tag.Current().size(), 32u);  // ISTag values hold at most 32 bytes
}

TEST(ClientIdentityTest, TakesOnlyAddressesAndPrintableUsers) {
  struct AddressCase {
    std::string value;
    std::string expected;
  };
  // An empty result means the value was not taken. A list of addresses is refused as a whole
  // rather than cut to its first entry, and IPv6 letters come out in lower case.
  const AddressCase addresses[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"192.0.2.7, 10.0.0.1", ""},
      {"example.com", ""},
      {"192.0.2.256", ""},
      {"", ""},
  };
  for (const AddressCase& c : addresses)
    EXPECT_EQ(ClientAddressFrom({{"X-Client-IP", c.value}}), c.expected) << c.value;
  // Without the field the result is the same empty string as for a bad value.
  EXPECT_EQ(ClientAddressFrom({{"Host", "h"}}), "");

  // The field name matches in any case, while the user's name keeps its own.
  EXPECT_EQ(ClientUserFrom({{"x-client-username", "alice@EXAMPLE"}}), "alice@EXAMPLE");
  EXPECT_EQ(ClientUserFrom({{"X-Client-Username", std::string(512, 'u')}}), std::string(512, 'u'));
  // 512 bytes is the longest name taken; a longer one is dropped whole, since a shortened name
  // could be that of another user.
  EXPECT_EQ(ClientUserFrom({{"X-Client-Username", std::string(513, 'u')}}), "");
  EXPECT_EQ(ClientUserFrom({{"X-Client-Username", "a\tb"}}), "");
  EXPECT_EQ(ClientUserFrom({}), "");
}

TEST(IcapResponseTest, FramesAnswers) {
  IcapResponseHead head;
  head.uStatus = 200;
  head.szIsTag = "TV-1-2";
  head.fields = {{"Methods", "REQMOD, RESPMOD"}};
  head.szEncapsulated = "res-hdr=0, res-body=40";
  head.bClose = true;
  std::string text = BuildIcapResponseHead(head);
  EXPECT_EQ(text.rfind("ICAP/1.0 200 OK\r\n", 0), 0u) << text;
  // The tag is set without quotes; the builder adds them.
  EXPECT_NE(text.find("\r\nISTag: \"TV-1-2\"\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nMethods: REQMOD, RESPMOD\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDate: "), std::string::npos) << text;
  // The text compared is 40 bytes long: 36 for the field and 4 for the two line ends. The
  // Encapsulated field thus comes last, directly before the blank line that ends the head.
  EXPECT_EQ(text.substr(text.size() - 40), "Encapsulated: res-hdr=0, res-body=40\r\n\r\n");

  head.uStatus = 404;
  // ICAP has reason phrases of its own, so 404 does not read "Not Found" as in HTTP.
  EXPECT_EQ(BuildIcapResponseHead(head).rfind("ICAP/1.0 404 ICAP Service Not Found\r\n", 0), 0u);
  EXPECT_STREQ(IcapReasonPhrase(405), "Method Not Allowed For Service");
  EXPECT_STREQ(IcapReasonPhrase(299), "Unknown");

  std::string chunks;
  // An empty piece must add nothing: a chunk of size 0 would end the body before the next one.
  AppendChunk(chunks, "");
  // Sizes are written in hex, so 26 bytes become "1a".
  AppendChunk(chunks, std::string(26, 'z'));
  chunks += kLastChunk;
  EXPECT_EQ(chunks, "1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(IcapOptionsTest, ReadsTheCommandLine) {
  // No arguments at all are valid and give the defaults, with an empty list of filters.
  IcapOptionsResult parsed = ParseIcapOptions({});
  ASSERT_EQ(parsed.action, OptionsAction::Run);
  EXPECT_EQ(parsed.options.szListenHost, "127.0.0.1");
  EXPECT_EQ(parsed.options.wListenPort, 1344);
  EXPECT_EQ(parsed.options.dwPreview, 1024u);
  EXPECT_TRUE(parsed.options.filterModules.empty());

  // Values may follow as the next argument or after "=", and a repeated --filter adds to the list
  // in order. The brackets around the IPv6 address are taken off, port 0 is accepted, and the
  // time-out of 0.5 seconds is kept as 500 milliseconds.
  parsed = ParseIcapOptions({"--listen", "[::1]:0", "--filter", "a.so", "--filter=b.so",
                             "--max-connections", "3", "--preview", "4096", "--options-ttl", "60",
                             "--signatures", "/db", "--client-timeout", "0.5", "--quiet"});
  ASSERT_EQ(parsed.action, OptionsAction::Run) << parsed.szError;
  EXPECT_EQ(parsed.options.szListenHost, "::1");
  EXPECT_EQ(parsed.options.wListenPort, 0);
  EXPECT_EQ(parsed.options.filterModules, (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_EQ(parsed.options.dwMaxConnections, 3u);
  EXPECT_EQ(parsed.options.dwPreview, 4096u);
  EXPECT_EQ(parsed.options.dwOptionsTtlSeconds, 60u);
  EXPECT_EQ(parsed.options.szSignatures, "/db");
  EXPECT_EQ(parsed.options.dwClientTimeoutMs, 500u);
  EXPECT_TRUE(parsed.options.bQuiet);

  EXPECT_EQ(ParseIcapOptions({"--version"}).action, OptionsAction::Version);
  EXPECT_EQ(ParseIcapOptions({"-h"}).action, OptionsAction::Help);
  // Among these are numbers outside their range, such as port 99999, an empty value, a switch
  // given a value and an option whose value is missing.
  const std::vector<std::vector<std::string>> wrong = {
      {"--preview", "1023"},  // the filters need more than that
      {"--preview", "2000000"}, {"--max-connections", "0"},
      {"--signatures", ""},     {"--listen", "1.2.3.4:99999"},
      {"--idle-timeout", "-1"}, {"--origin-timeout", "5"},
      {"--quiet=yes"},          {"--filter"},
  };
  for (const auto& args : wrong) {
    IcapOptionsResult result = ParseIcapOptions(args);
    EXPECT_EQ(result.action, OptionsAction::Error) << args[0];
    // An error has to come with a text that can be shown to the user.
    EXPECT_FALSE(result.szError.empty()) << args[0];
  }
}

}  // namespace
